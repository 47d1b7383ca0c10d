/*
 * Maps each event identifier to its text, in which %1 and %2 stand for the strings given to
 * ReportEvent.
 */
#include "service/service_messages.h"

// A const array is internal to its file by default; the extern declaration in the included header
// makes this one visible elsewhere.
const EventMessage SERVICE_MESSAGES[] = {
    {MSG_STARTED, "\"%1\" started successfully.\r\n"},
    {MSG_INSTALLED, "\"%1\" was successfully installed.\r\n"},
    {MSG_UNINSTALLED, "\"%1\" was successfully uninstalled.\r\n"},
    {MSG_STOPPED, "\"%1\" stopped successfully.\r\n"},
    {MSG_PAUSED, "\"%1\" paused successfully.\r\n"},
    {MSG_CONTINUED, "\"%1\" continued successfully.\r\n"},
    {MSG_INTERVAL, "Interval has been set to %1 milliseconds.\r\n"},
    {MSG_SHUTDOWN, "\"%1\" was successfully shutdown.\r\n"},
    {MSG_SCM_CONNECT_FAILED, "Failed to connect to the Service Control Manager, ErrorCode:%1.\r\n"},
    {MSG_SERVICE_OPEN_FAILED, "Failed to open the service, ErrorCode:%1.\r\n"},
    {MSG_SERVICE_DELETE_FAILED, "Failed to delete the service, ErrorCode:%1.\r\n"},
    {MSG_START_FAILED,
     "Failer to Start %1. Error occured while opening comunication channel: %2.\r\n"},
    {MSG_SIGNATURES_REFUSED, "Scanning is not switched to %1: %2\r\n"},
};
// Counted here because the header's extern declaration has no array bound for sizeof to use.
const size_t SERVICE_MESSAGE_COUNT = sizeof SERVICE_MESSAGES / sizeof SERVICE_MESSAGES[0];
