// Instruction names: one table of every instruction the program names, keyed
// by the class family the command's CLA belongs to. Each row carries the
// decoder's name and, as a field of its own, the command list's "Card
// command" text for that INS byte, which the list looks up by the INS byte
// alone and shows byte for byte (class 80 E6 is "INSTALL" to the decoder and
// "TERMINATE DF" in the list: both are in the one row).
//
// Constant data and pure functions; no Qt; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

enum class CmdFamily : uint8_t {
    Interindustry,  // ISO/IEC 7816-4 (CLA 0X, 1X, 4X-7X)
    Proprietary,    // GlobalPlatform, EMV (CLA 8X-FX)
    Reader,         // PC/SC pseudo-APDUs to the reader (CLA FF)
    Sim,            // GSM SIM (CLA A0)
    Uicc,           // the UICC's own commands (CLA 8X, CX, EX)
};

struct InsDef {
    CmdFamily Family;
    uint8_t Ins;
    const char* Name;      // the decoder's name
    const char* ListText;  // the command list's text of this INS, nullptr when none
    uint8_t P1Max = 0xFF;  // the row holds only for P1 up to this value
};

std::span<const InsDef> InsDefs();

// "interindustry", "proprietary", "reader", "SIM", "UICC".
const char* CmdFamilyName(CmdFamily family);

// The family whose names a class byte reads first: Reader for FF, Sim for
// A0, Interindustry for the interindustry classes, else Proprietary (which
// reads the UICC's rows first in the classes 8X, CX and EX).
CmdFamily ClassFamily(uint8_t cla);
// The classes in which the UICC's own commands are coded (8X, CX, EX).
bool ClaIsUiccProprietary(uint8_t cla);

// The row that names the instruction in the context of its class; p1 < 0:
// not known (rows that depend on P1 are skipped). nullptr when unknown.
const InsDef* FindIns(uint8_t cla, uint8_t ins, int p1 = -1);
// Its name, or nullptr.
const char* InsName(uint8_t cla, uint8_t ins);
const char* InsName(uint8_t cla, uint8_t ins, int p1);

// The command list's "Card command" text of an instruction byte (compared as
// a 32-bit value with the byte zero-extended), or nullptr when not found.
const char* GetCardCommandName(uint32_t ins);
