// Command ids of the menu, the toolbar and the accelerators.
#pragma once

enum CommandId : int {
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_FILE_SAVE_AS = 57604,
    ID_FILE_PAGE_SETUP = 57605,
    ID_FILE_PRINT_SETUP = 57606,
    ID_FILE_PRINT = 57607,
    ID_FILE_PRINT_DIRECT = 57608,
    ID_FILE_PRINT_PREVIEW = 57609,
    ID_FILE_MRU_FILE1 = 57616,
    ID_EDIT_COPY = 57634,
    ID_EDIT_CUT = 57635,
    ID_EDIT_PASTE = 57637,
    ID_EDIT_UNDO = 57643,
    ID_EDIT_FIND = 57636,
    ID_EDIT_REPEAT = 57640,  // Find Next
    ID_EDIT_FIND_PREVIOUS = 32820,
    ID_VIEW_FILTER = 32821,
    ID_VIEW_FOLLOW_NEW_ROWS = 32822,
    ID_VIEW_HIGHLIGHT_FAILURES = 32823,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_NEXT_PANE = 57680,
    ID_PREV_PANE = 57681,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
    ID_MONITOR_START = 32774,
    ID_MONITOR_STOP = 32776,
    ID_HELP_HELP = 32777,
    ID_FILE_EXPORT = 32810,
    ID_VIEW_SESSIONS = 32830,
    ID_VIEW_STATISTICS = 32831,
};

inline constexpr int kRecentFileCount = 4;

// Every id above is one command: no two may share a number.
constexpr bool CommandIdsDistinct()
{
    constexpr int ids[] = {ID_FILE_NEW,
                           ID_FILE_OPEN,
                           ID_FILE_SAVE,
                           ID_FILE_SAVE_AS,
                           ID_FILE_PAGE_SETUP,
                           ID_FILE_PRINT_SETUP,
                           ID_FILE_PRINT,
                           ID_FILE_PRINT_DIRECT,
                           ID_FILE_PRINT_PREVIEW,
                           ID_FILE_MRU_FILE1,
                           ID_EDIT_COPY,
                           ID_EDIT_CUT,
                           ID_EDIT_PASTE,
                           ID_EDIT_UNDO,
                           ID_EDIT_FIND,
                           ID_EDIT_REPEAT,
                           ID_EDIT_FIND_PREVIOUS,
                           ID_VIEW_FILTER,
                           ID_VIEW_FOLLOW_NEW_ROWS,
                           ID_VIEW_HIGHLIGHT_FAILURES,
                           ID_APP_ABOUT,
                           ID_APP_EXIT,
                           ID_NEXT_PANE,
                           ID_PREV_PANE,
                           ID_VIEW_TOOLBAR,
                           ID_VIEW_STATUS_BAR,
                           ID_MONITOR_START,
                           ID_MONITOR_STOP,
                           ID_HELP_HELP,
                           ID_FILE_EXPORT,
                           ID_VIEW_SESSIONS,
                           ID_VIEW_STATISTICS};
    for (int a : ids) {
        int same = 0;
        for (int b : ids)
            same += a == b;
        if (same != 1)
            return false;
    }
    return true;
}
static_assert(CommandIdsDistinct(), "two commands share an id");
