// Real file types found from a body's first bytes.
#pragma once

// RealType numbers run from 0 (none) to 20.
constexpr int kRealTypeCount = 21;

// Short name used in status texts ("html", "executable" ...); "" for types without one.
const char* RealTypeShortName(int realType);
