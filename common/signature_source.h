// Where the signature set an engine instance holds came from, as the engine pages,
// vendrel-status and the start-up report name it. The deployment writes the source into the
// instance folder beside the set's version file, so it moves with the set in the staging swap
// and outlives restarts; a folder without that file holds what the installation laid out.
#pragma once

#include <cstddef>

#include "common/control_channel.h"

constexpr char SIGNATURE_SOURCE_FILE[] = "signature_source.txt";
constexpr size_t SIGNATURE_SOURCE_WIDTH = 320;

// "update server HOST" or "folder PATH", cut to the width.
void FormatServerSource(char (&out)[SIGNATURE_SOURCE_WIDTH], const char* host);
void FormatFolderSource(char (&out)[SIGNATURE_SOURCE_WIDTH], const char* folder);

// The source of the set in `<productFolder>/<instance folder>/`: the first line of its source
// file, cut to the width; without one, "test signatures only" when date is that of the
// engine's shipped test set, else "source not recorded".
void ReadSignatureSource(char (&out)[SIGNATURE_SOURCE_WIDTH], const char* productFolder,
                         ChannelEngine engine, int instance, const FILETIME& date);

// The set's date as its version file writes it ("2026-12-18-13:48:05"), "none" for none.
void FormatSetDate(char (&out)[20], const FILETIME& date);
