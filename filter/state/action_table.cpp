/*
 * Holds the built-in rows that say what happens to a response of each real type, and puts an
 * action table back to them. The constant rows are the source and are not changed; a reset copies
 * them into the caller's table, where they can then be edited, and empties the list of
 * content-type rules.
 */
#include "filter/state/action_table.h"

#include <cstring>

// A row's position is its real type number, so a row moved or inserted in the middle would give
// every later type the wrong action and name. A new row needs REAL_TYPE_COUNT raised with it: too
// many rows do not compile, while missing ones would be zero-filled, which means SCANNER_PASS and
// no name. Where a list is split over two literals, the blank at the end of the first keeps two
// content types from running together. One content type may stand in several rows, as
// application/x-msdownload does in 9 and 14.
const RealTypeRow kBuiltInRealTypes[REAL_TYPE_COUNT] = {
    {"", 0, SCANNER_PASS, " All other unknown web traffic"},
    {"text/html", 0, SCANNER_PASS, " Html"},
    {"image/jpeg image/pjpeg", 0, SCANNER_PASS, " Jpg image"},
    {"image/gif", 0, SCANNER_PASS, " Gif image"},
    {"application/x-shockwave-flash", 0, SCANNER_PASS, " Flash"},
    {"text/css", 0, SCANNER_PASS, " CSS"},
    {"text/xml", 0, SCANNER_PASS, " XML .xml .xsl"},
    {"text/javascript", 0, SCANNER_PASS, " Javascript"},
    {"application/x-zip-compressed", 0, SCANNER_STATUS_WINDOW, " Zip"},
    {"application/x-msdownload application/x-msdos-program application/hta", 0,
     SCANNER_STATUS_WINDOW, " Executable"},
    {"application/x-rar-compressed", 0, SCANNER_STATUS_WINDOW, " Rar archive"},
    {"application/msword", 0, SCANNER_STATUS_WINDOW, " Word .doc"},
    {"application/vnd.ms-excel", 0, SCANNER_STATUS_WINDOW, " Excel document"},
    {"application/vnd.ms-powerpoint", 0, SCANNER_STATUS_WINDOW, " Powerpoint .ppt"},
    {"application/x-msdownload", 0, SCANNER_STATUS_WINDOW, " Ms-package .msi"},
    {"audio/mp3 audio/mpeg", 0, SCANNER_STATUS_WINDOW, " Mp3 audio"},
    {"application/vnd.ms-pps", 0, SCANNER_STATUS_WINDOW, " PowerPoint Show (.pps)"},
    {"application/pdf", 0, SCANNER_STATUS_WINDOW, " Pdf document "},
    {"application/java-archive application/x-jar application/x-java-archive-diff", 0,
     SCANNER_SCAN, "Java package .jar"},
    {"", 0, SCANNER_SCAN, "Cab archives .cab"},
    {"application/x-gzip application/x-gzip-compressed", 0, SCANNER_SCAN, "Gzip archive .gz"},
    // Programs, scripts, archives and images a Linux gateway sees: held and scanned.
    {"application/x-executable application/x-elf application/x-sharedlib "
     "application/x-pie-executable", 0, SCANNER_SCAN, " ELF program"},
    {"application/x-mach-binary application/x-mach-o-executable", 0, SCANNER_SCAN,
     " Mach-O program"},
    {"application/x-sh application/x-shellscript text/x-shellscript text/x-sh", 0, SCANNER_SCAN,
     " Script (#! line)"},
    {"application/x-tar application/x-gtar application/x-ustar", 0, SCANNER_SCAN, " Tar archive"},
    {"application/x-7z-compressed", 0, SCANNER_SCAN, " 7-Zip archive"},
    {"application/x-xz", 0, SCANNER_SCAN, " Xz archive"},
    {"application/x-bzip2 application/x-bzip", 0, SCANNER_SCAN, " Bzip2 archive"},
    {"application/zstd application/x-zstd", 0, SCANNER_SCAN, " Zstandard archive"},
    {"application/x-iso9660-image application/x-cd-image", 0, SCANNER_SCAN, " ISO 9660 image"},
    {"application/vnd.debian.binary-package application/x-debian-package", 0, SCANNER_SCAN,
     " Debian package .deb"},
    {"application/x-rpm application/x-redhat-package-manager", 0, SCANNER_SCAN, " RPM package"},
    {"application/vnd.android.package-archive", 0, SCANNER_SCAN, " Android package .apk"},
    // Passes as all other traffic does unless the settings hold it (the shipped file does).
    {"", 0, SCANNER_PASS, " Binary of no known type"},
};

// Overwrites the whole table, edited rows included; the pointer must not be null.
void ResetActionTable(ActionTable* table) {
  memcpy(table->realTypes, kBuiltInRealTypes, sizeof table->realTypes);
  memset(table->contentTypes, 0, sizeof table->contentTypes);
  // The count is what marks the rules as absent, since a zeroed rule by itself reads as
  // SCANNER_PASS.
  table->contentTypeCount = 0;
}
