// Real file types found from a body's first bytes.
#pragma once

#include "filter/state/action_table.h"

// RealType numbers run from 0 (none) to 32, one per real-type row of the action table; the
// table's row 33 (binary of no known type) is never a detected type.
constexpr int kRealTypeCount = REAL_TYPE_COUNT;
constexpr int kRealTypeElf = 21;
constexpr int kRealTypeMachO = 22;
constexpr int kRealTypeScript = 23;
constexpr int kRealTypeTar = 24;
constexpr int kRealType7z = 25;
constexpr int kRealTypeXz = 26;
constexpr int kRealTypeBzip2 = 27;
constexpr int kRealTypeZstd = 28;
constexpr int kRealTypeIso = 29;
constexpr int kRealTypeDeb = 30;
constexpr int kRealTypeRpm = 31;
constexpr int kRealTypeApk = 32;
static_assert(kRealTypeApk + 1 == UNKNOWN_BINARY_ROW);

// Short name used in status texts ("html", "executable" ...); "" for types without one.
const char* RealTypeShortName(int realType);
