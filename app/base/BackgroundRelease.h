// Letting go of big things (a long trace's items and blocks, an opened
// file's index) takes time in proportion to their size: the thread that
// drops them hands their release to a thread of the program's own instead,
// and goes on at once.
#pragma once

#include <functional>

// Runs release on the release thread, after every release handed before it
// (in the order they were handed). Where no thread can be started it runs
// here, at once.
void ReleaseInBackground(std::function<void()> release);

// Returns once every release handed so far has run.
void WaitForBackgroundReleases();
