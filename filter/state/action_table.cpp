#include "filter/state/action_table.h"

#include <cstring>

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
};

void ResetActionTable(ActionTable* table) {
  memcpy(table->realTypes, kBuiltInRealTypes, sizeof table->realTypes);
  memset(table->contentTypes, 0, sizeof table->contentTypes);
  table->contentTypeCount = 0;
}
