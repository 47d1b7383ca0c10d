// The pages and commands of the web interface, each building its answer in the request's work
// area and sending it by one of the sending forms (interface_page.h).
#pragma once

#include "filter/webui/interface_page.h"

// start_page.cpp: the gateway's state at a glance, above the links to every page.
void StartPage(InterfaceRequest* r);  // the interface address and "/"

// monitoring_pages.cpp: the active connection table and the day's blocked requests.
void ActiveConnectionsPage(InterfaceRequest* r);  // "/56058monitor.isaNOW"
void StopCommand(InterfaceRequest* r);            // "/8r8f898STOP<sequence>-<key>"
void LastAccessPage(InterfaceRequest* r);         // "/56058monitor.isa_LAST"
void BlockedPage(InterfaceRequest* r);            // "/56058monitor.isaBLOCKED"
void SiteBlockedPage(InterfaceRequest* r);        // "/56058monitor.isaSiteBlocked"

// history_pages.cpp: the site and user histories of the monitoring period.
void UsersPage(InterfaceRequest* r);        // "/56058monitor.isaUSERS"
void UrlsPage(InterfaceRequest* r);         // "/56058monitor.isaURLS"
void UserDetailsPage(InterfaceRequest* r);  // "/8r8f898USER<position>"
void SiteDetailsPage(InterfaceRequest* r);  // "/8r8f898URLR<host>"
void ResetCommand(InterfaceRequest* r);     // "/8r8f898FLASH"
void TimelinePicture(InterfaceRequest* r);  // "/56058timeline.png"

// config_pages.cpp: general configuration, access permissions, site rating, version.
void ConfigPage(InterfaceRequest* r);      // "/56058monitor.isaCONFIG[?...]"
void AllowedPage(InterfaceRequest* r);     // "/56058monitor.isaALLOWED[?...]"
void SiteRatingPage(InterfaceRequest* r);  // "/56058monitor.isaSITERATING[?...]"
void VersionPage(InterfaceRequest* r);     // "/56058monitor.isaVERSION"

// scanner_pages.cpp: scanning configuration, the engines, unsafe sites, destination sets.
void ScannerPage(InterfaceRequest* r);            // "/56058monitor.isaSCANNER[?...]"
void BitDefenderPage(InterfaceRequest* r);        // "/56058monitor.isaAVBITDEFENDER[?xx=h]"
void KasperskyPage(InterfaceRequest* r);          // "/56058monitor.isaAVKASPERSKY[?xx=h]"
void UnsafeSitesPage(InterfaceRequest* r);        // "/56058monitor.isaMALWAREDS[?DBupdateNOW]"
void DestinationSetCommand(InterfaceRequest* r);  // "/8r8f898URLS[.]<site>[/<set>]"

// Height of a timeline bar for a 5-minute count c (0: no bar): c / 25, at least 1, at most 10.
int TimelineBarHeight(int count);
