// Reader arrival and removal as the document sees them.
#pragma once

class CVarnoltDoc;

// A reader device arrived (removed = 0) or went away (removed = 1): the
// document's system list is compared with a fresh enumeration, changes are
// logged and applied, a recording whose reader went away is stopped, and the
// reader tree is refilled.
void ApplyDeviceChange(CVarnoltDoc& doc, int removed);
