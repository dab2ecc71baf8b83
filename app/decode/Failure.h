// What counts as a failed request: the one rule behind the filter's
// `failed`, the window's Highlight Failures and the failure counts of the
// analyses.
//
// A request failed when its completion status is not 0, or when it is a
// transmit whose exchange ends in an error or a warning: its answer's status
// word is neither 9000 nor a normal-processing status (61XX; 91XX, 92 0X and
// 9FXX under the SIM and UICC classes) nor a 6CXX that the next command
// retries with the exact Le. 62XX and 63XX (63CX included) are failures, and
// so is a 6CXX that nothing retried. A transmit without a status word in its
// answer is not counted.
#pragma once

#include <cstddef>

struct CTraceItem;
class IDecodeList;

// With the items that follow it in list order (the 6CXX retry).
bool IsFailedItem(const IDecodeList& list, size_t index);
// Without neighbours: a 6CXX counts as not retried.
bool IsFailedItem(const CTraceItem& item);

// The rule in words for users (qtr --help): lines of at most 78
// characters, each ending in a line feed.
const char* FailureRuleText();
