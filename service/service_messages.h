// The service's event messages: its message table, and the identifiers.
#pragma once

#include <cstddef>

#include "platform/service/event_log.h"

// The top two bits are the severity of a Windows message identifier, 01 for information and 11 for
// errors. The low digits run from 1 to D across both kinds without a repeat.
constexpr DWORD MSG_STARTED = 0x40000001;
constexpr DWORD MSG_INSTALLED = 0x40000002;
constexpr DWORD MSG_UNINSTALLED = 0x40000003;
constexpr DWORD MSG_STOPPED = 0x40000004;
constexpr DWORD MSG_PAUSED = 0x40000005;
constexpr DWORD MSG_CONTINUED = 0x40000006;
constexpr DWORD MSG_INTERVAL = 0x4000000A;
constexpr DWORD MSG_SHUTDOWN = 0x4000000B;
constexpr DWORD MSG_SCM_CONNECT_FAILED = 0xC0000007;
constexpr DWORD MSG_SERVICE_OPEN_FAILED = 0xC0000008;
constexpr DWORD MSG_SERVICE_DELETE_FAILED = 0xC0000009;
constexpr DWORD MSG_START_FAILED = 0xC000000C;
constexpr DWORD MSG_SIGNATURES_REFUSED = 0xC000000D;

// Loops over the table need SERVICE_MESSAGE_COUNT, as no entry marks its end.
extern const EventMessage SERVICE_MESSAGES[];
extern const size_t SERVICE_MESSAGE_COUNT;
