// Parameters and command data of the commands the decoder knows (internal).
#pragma once

#include "decode/Decode.h"

namespace dec {

// Appends the P1 and P2 nodes (with their meaning) and the nodes that P1-P2
// stand for together (offset, tag, file) to the command node.
void AppendParams(CDecodeNode& cmd, const ApduInfo& a, const uint8_t* apdu);
// The command's data field is BER-TLV by definition.
bool CommandDataIsTlv(const ApduInfo& a);
// The label of the command data node ("DF name", "Key data (secret)", ...).
const char* CommandDataLabel(const ApduInfo& a);
// Name of a control reference template of MANAGE SECURITY ENVIRONMENT.
const char* MseCrtName(uint8_t tag);

}  // namespace dec
