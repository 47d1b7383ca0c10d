// Layout of the self-contained descriptors this layer hands out (private to the layer and to
// kobj, which stores them in its object table).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/wintypes.h"

namespace sd {

constexpr DWORD kMagic = 0x44534456;  // "VDSD"

// ACE types and flags with their SDDL letters.
constexpr BYTE kAllow = 0;
constexpr BYTE kDeny = 1;
constexpr BYTE kObjectInherit = 0x01;
constexpr BYTE kContainerInherit = 0x02;
constexpr BYTE kNoPropagate = 0x04;
constexpr BYTE kInheritOnly = 0x08;
constexpr BYTE kInherited = 0x10;

// DACL control flags.
constexpr WORD kProtected = 0x1000;
constexpr WORD kAutoInheritReq = 0x0100;
constexpr WORD kAutoInherited = 0x0400;

// The principals a SID can name here.
enum Sid : BYTE { kSidAU = 1, kSidBA, kSidNS, kSidBG, kSidAN, kSidWD, kSidSY, kSidOW, kSidLast };

#pragma pack(push, 1)
struct Header {
  BYTE Revision;  // SDDL_REVISION_1
  BYTE Reserved;
  WORD Control;
  DWORD Magic;
  DWORD Size;  // whole descriptor in bytes
  DWORD AceCount;
};
struct Ace {
  BYTE Type;
  BYTE Flags;
  BYTE Sid;
  BYTE Reserved;
  DWORD Mask;
};
#pragma pack(pop)
static_assert(offsetof(Header, Control) == 2 && offsetof(Header, Magic) == 4);
static_assert(offsetof(Header, Size) == 8 && offsetof(Header, AceCount) == 12);
static_assert(sizeof(Header) == 16);
static_assert(offsetof(Ace, Sid) == 2 && offsetof(Ace, Mask) == 4 && sizeof(Ace) == 8);

inline const Ace* Aces(const void* d) {
  return reinterpret_cast<const Ace*>(static_cast<const BYTE*>(d) + sizeof(Header));
}

}  // namespace sd
