// The access-control routines of registration: add an entry to the DACL of a folder, a file or a
// registry key ("MACHINE\SOFTWARE\..."), and report what was done. Each returns a newly allocated,
// zero-filled DACL_REPORT_SIZE-byte text (free() it), or null when the buffer cannot be had. A
// report that contains "ERROR:" tells of a failure.
#pragma once

char* AddAceToFolder(const char* path, const char* ace);
char* AddAceToFile(const char* path, const char* ace);
char* AddAceToRegistryKey(const char* name, const char* ace);
