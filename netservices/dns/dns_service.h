// CDNSService: the gateway's DNS proxy for the private network (UDP port
// 53). Each query datagram is a CDNSSession run on the service thread;
// look-ups that must leave the gateway run on the platform's look-up pool
// and complete through a hidden window of the service thread, so that the
// thread never waits on the outside resolver.
//
// Threads: as CUDPService. The callback window is made and destroyed on
// the service thread; its completions reach the thread's own queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/outgoing_connect.h"
#include "engine/udp_service.h"
#include "platform/os/sockets.h"

class CDNSSession;

class CDNSService : public CUDPService {
  DECLARE_SERIAL(CDNSService)

 public:
  static constexpr int kDefaultPort = 53;
  static constexpr int kDatagramsPerRead = 64;

  CDNSService();

  void Serialize(CArchive& ar) override;
  BOOL IsInternalService() override { return TRUE; }
  // The base test, and LAN interfaces only: the proxy never answers the
  // Internet side.
  BOOL IsBindableInterface(CInterface& interface) override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  void OnThreadStart() override;
  void OnThreadExit() override;
  BOOL OnThreadMessage(const MSG& msg) override;
  // The query datagrams waiting on a listening socket, at most
  // kDatagramsPerRead of them, taken in one call (the rest come with the
  // next notification).
  void OnRead(SOCKET socket, int error) override;
  // The completion of the look-up `task`; `result` as WSAMAKEASYNCREPLY.
  void OnAsyncGetHostByName(HANDLE task, LPARAM result);
  // Answers every query whose look-up has run past kLookupTimeoutMs with
  // "server failure" and cancels the look-up. The service thread, on its
  // timer.
  void EndOverdueLookups();

  // 1: a look-up that must leave the gateway may dial the Internet line.
  DWORD AllowAutodial = 1;
  // The hidden window of the service thread where look-ups report.
  HWND CallbackWindow = nullptr;

 private:
  // One query of `length` bytes from `from`. A reply ready at once joins
  // ready_, its session still open.
  void ServeDatagram(X1Socket& listener, const char* data, int length, const sockaddr_in& from);
  // Sends the replies of ready_ from `listener` in one batch, counts each
  // one's bytes and ends its session (code 1 for a reply that could not
  // go).
  void SendReadyReplies(X1Socket& listener);
  static LRESULT CallbackProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  // The reply now in the session's Message goes to its client; the session
  // ends.
  void SendReplyAndEnd(CDNSSession& session, DWORD code);
  DWORD callback_thread_id_ = 0;
  // Every query's look-up counts here against its client while it runs.
  UINT_PTR lookup_timer_ = 0;
  // Where OnRead takes a burst of queries: kDatagramsPerRead slots of a
  // query's largest size. The service thread only.
  std::vector<char> batch_buffer_;
  std::vector<winsock::DatagramSlot> batch_;
  // The replies of the burst being served, sent together when it has been
  // read: one send for the burst, and the client wakes once for all of
  // them. The service thread only.
  struct ReadyReply {
    std::shared_ptr<CUDPSession> held;
    CDNSSession* session;
  };
  std::vector<ReadyReply> ready_;
  std::vector<SessionReply> replies_;
  std::vector<winsock::OutgoingDatagram> outgoing_;  // SendDatagramReplies's scratch
};
