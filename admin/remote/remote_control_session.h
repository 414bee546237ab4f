// CRemoteControlSession: one administration console's connection. On its
// own thread it logs the console in through the secure channel, checks the
// service's access right, then reads framed requests (CRemoteMessage) and
// answers each with a reply; once the console has registered for
// notifications it is one of the engine's monitors and forwards the
// engine's notifications to it.
//
// Threads: the session's thread alone reads and writes the client socket:
// replies go out directly as each request is handled, everything else
// (notifications, keep-alives, the login answers) through Queue, which any
// thread may post to (QueueMessage) and which wakes the session's thread
// with WM_USER+7. Lock order: the monitor list, then Queue's lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "engine/message.h"
#include "engine/message_queue.h"
#include "engine/notifications.h"
#include "engine/tcp_session.h"
#include "foundation/remote_message.h"

// Messages the session sends of its own accord (flags 0, request id 0).
namespace remote_message {
inline constexpr WORD kLoginAccepted = 5;
inline constexpr WORD kKeepAlive = 6;
inline constexpr WORD kRefused = 90;  // two strings: caption and text
inline constexpr WORD kMustChangePassword = 120;
}  // namespace remote_message

// A message waiting in an administration session's queue: a copy of what
// is to be sent.
class CRemoteControlNotification : public CMessage {
 public:
  CRemoteControlNotification() : CMessage(message_type::kNotification, TRUE) {}

  CRemoteMessage Message;
};

class CRemoteControlSession : public CTCPSession, public CNotificationMonitor {
  DECLARE_SERIAL(CRemoteControlSession)

 public:
  static constexpr int kReadBufferSize = 8192;
  // The thread message that wakes the session for its queue.
  static constexpr UINT kQueueMessage = WM_USER + 7;

  CRemoteControlSession();
  explicit CRemoteControlSession(SOCKET accepted);

  // ---- the class-library thread ----
  // The login, the machine, the "Created" lines and the access check
  // (Initialize). A failed login is logged with the user named and the
  // console's address and ends the session with code 1.
  BOOL InitInstance() override;
  // WM_USER+7 to FlushQueue, read and close to their handlers.
  BOOL OnThreadMessage(const MSG& msg) override;

  // ---- CSession / CTCPSession ----
  int GetLoginLevel() override { return 2; }
  // Queues a keep-alive (type 6); the time-outs are checked as usual.
  BOOL KeepAlive() override;
  // Admits the console by the service's access right: message 5, or 120
  // when the password must be changed first; else message 90, delivered
  // before the session ends with code 5.
  void Initialize() override;
  void OnExit() override;
  void OnRead(SOCKET socket, int error) override;
  void OnClose(SOCKET socket, int error) override;

  // ---- CNotificationMonitor ----
  void QueueMessage(const CRemoteMessage& message) override;

  // ---- the session's own operations ----
  // Checks, answers and carries out the request now in Message.
  virtual void ProcessRequest();
  // The command's action; appends its results to the reply. An action
  // that refuses the command (a malformed image) leaves CommandRefused set.
  virtual void ExecuteCommand();
  // What follows the sent reply: the session's new description, the part
  // of the action that had to wait for the reply, the forwarded copy of a
  // table change and the shutdown.
  virtual void AfterCommand();
  // Sends everything queued, in order. Session thread.
  virtual void FlushQueue();

  // Whether the received command may be carried out.
  BOOL CheckRights();
  // The command's description text, formed from the request.
  std::string DescribeCommand();
  // Sends the message's outgoing bytes on the client socket.
  void SendMessage(const CRemoteMessage& message);
  // Runs `action` once the reply has been sent: what may end this very
  // session (its machine or its user deleted) must not lose the reply.
  // Session thread, from a command's action.
  void RunAfterReply(std::function<void()> action) { after_reply_ = std::move(action); }

  // Set by ExecuteCommand when the action refused the command.
  BOOL CommandRefused = FALSE;

  CMessageQueue Queue;
  std::atomic<int> LoggedIn{0};
  CRemoteMessage Message;
  BYTE ReadBuffer[kReadBufferSize] = {};
  UINT ReadCount = 0;

  // Queues a message of `type` without payload, or with the two strings
  // (also the password change's answers).
  void QueueOwnMessage(WORD type, const char* caption = nullptr, const char* text = nullptr);

 private:
  // The "Failed authorisation" lines of a refused command.
  void LogRefusal();
  // The lines of an allowed change the store did not take.
  void LogNotStored();
  // Command 35's description from the service's status after the command.
  void DescribeServiceOutcome();

  std::function<void()> after_reply_;
};
