// Status words SW1-SW2 of a card's answer: one table of meanings by class
// family (ISO/IEC 7816-4, GlobalPlatform, the GSM SIM and the UICC), and the
// groups the rest of the program reasons with (normal processing, "more
// data waits for GET RESPONSE").
//
// Constant data and pure functions; no Qt; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

// Meaning of a status word, never empty ("Unknown status word" for others).
// With counts in decimal: 61XX "XX bytes still available", 63CX
// "verification failed, X tries left", 6CXX "wrong Le, exact length XX".
std::string SwMeaning(uint8_t sw1, uint8_t sw2);
// The same with the command's class and instruction, for the meanings that
// depend on the command; ins < 0: none known. Class A0 reads the SIM's
// status words.
std::string SwMeaning(uint8_t sw1, uint8_t sw2, uint8_t cla, int ins);
void AppendSwMeaning(std::string& out, uint8_t sw1, uint8_t sw2, uint8_t cla, int ins);

// The classes whose status words follow the SIM and UICC: A0, and the
// interindustry and UICC classes (0X, 4X-7X, 8X, CX, EX) in which a UICC
// answers 91XX, 92XX and 9FXX.
bool ClaSpeaksTelecom(uint8_t cla);

// Normal processing: 9000, 61XX, and with the SIM and UICC classes
// (ClaSpeaksTelecom) 91XX (proactive command pending), 92XX (done after
// internal retries) and 9FXX (response data waiting).
bool SwIsNormalProcessing(uint8_t sw1, uint8_t sw2, uint8_t cla);

// The answer waits for a GET RESPONSE of SW2 bytes: 61XX, and 9FXX under
// the SIM and UICC classes.
bool SwAsksGetResponse(uint8_t sw1, uint8_t cla);
