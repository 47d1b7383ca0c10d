// The result text a Kaspersky scan slot gets for the object status of an engine answer.
#pragma once

#include "common/control_channel.h"
#include "platform/base/wintypes.h"

// Writes the slot text for status and the name of what was found ("7 Infected:%.250s",
// "255 Clean. OK." ...) into out.
void ScanAnswerText(char (&out)[SCAN_RESULT_WIDTH], LONG status, const char* foundName);
