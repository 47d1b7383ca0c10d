/*
 * Answers requests left in the channel: each moves from POSTED to TAKEN before its text is used,
 * and to DONE after the last access to it.
 */
#include "service/service_commands.h"

#include <cstring>

#include "platform/base/text.h"
#include "service/destination_set.h"
#include "service/notification.h"

void HandleServiceCommand(ServiceState* s) {
  ServiceCommand& cmd = s->view->Command;
  if (ChannelLoad(cmd.CommandState) != EXCHANGE_POSTED) return;
  ChannelStore(cmd.CommandState, EXCHANGE_TAKEN);
  ServiceLogf(s, 0, "Command:%d %s", static_cast<int>(cmd.CommandCode), cmd.CommandText);
  if (cmd.CommandCode == SERVICE_COMMAND_SEND_MAIL) {
    // SendNotification gets a copy, so the text it is handed is not the channel's own buffer.
    char copy[sizeof cmd.CommandText];
    CopyText(copy, cmd.CommandText);
    SendNotification(s, copy);
  } else {
    RunDestinationSetScript(s, cmd.CommandText);
  }
  ServiceLog(s, 0, cmd.CommandText);
  ChannelStore(cmd.CommandState, EXCHANGE_DONE);
}

void HandleUnsafeDbUpdate(ServiceState* s) {
  ControlChannel* ch = s->view;
  if (ChannelLoad(ch->UnsafeDbUpdateState) != EXCHANGE_POSTED) return;
  ChannelStore(ch->UnsafeDbUpdateState, EXCHANGE_TAKEN);
  // The answer replaces the request text unread, and before DONE tells the poster to look.
  CopyText(ch->UnsafeDbUpdateText, "Error: This function is turned off");
  ChannelStore(ch->UnsafeDbUpdateState, EXCHANGE_DONE);
}
