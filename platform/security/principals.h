// The Linux principals behind the SIDs, and the DACL evaluation the security files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/security/security.h"

struct Principals {
  bool haveService;
  uint32_t serviceUid;
  bool haveGroup;
  uint32_t groupGid;
};

// A uid that is nobody in particular: stands for "any other local user".
constexpr uint32_t kStrangerUid = 0xFFFFFFFEu;

Principals LoadPrincipals();
std::vector<uint32_t> UserGroups(uint32_t uid);
// Bit (1 << sd::Sid) for every SID that the user (uid with gids) belongs to.
uint32_t SidMembership(const Principals& p, uint32_t ownerUid, uint32_t uid, const uint32_t* gids,
                       size_t gidCount);
// Rights granted by the DACL to that membership; inheritableOnly evaluates the OI/CI entries
// (what a folder's children get).
DWORD EvaluateDacl(const void* sd, const GENERIC_MAPPING* mapping, uint32_t membership, bool isOwner,
                   bool inheritableOnly);
uint32_t ClassBits(DWORD granted, DWORD readRight, DWORD writeRight, DWORD executeRight);
