// Command ids of the window's analysis commands (Go to Item, marks, the
// copies as text and hex, the time display), apart from the framework's.
#pragma once

enum AnalysisCommandId : int {
    ID_EDIT_GO_TO_ITEM = 32840,
    ID_EDIT_MARK = 32841,
    ID_EDIT_NEXT_MARK = 32842,
    ID_EDIT_PREVIOUS_MARK = 32843,
    ID_EDIT_COPY_TEXT = 32844,
    ID_EDIT_COPY_HEX = 32845,
    ID_EDIT_GO_TO_PAIRED = 32846,
    ID_VIEW_TIME_OF_DAY = 32850,
    ID_VIEW_TIME_DATE = 32851,
    ID_VIEW_TIME_SINCE_FIRST = 32852,
    ID_VIEW_TIME_SINCE_PREVIOUS = 32853,
    ID_VIEW_LAYOUT_CLASSIC = 32854,
    ID_VIEW_LAYOUT_ANALYSIS = 32855,
};
