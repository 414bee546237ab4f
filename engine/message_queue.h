// CMessageQueue: the locked first-in first-out queue of messages that wakes
// its owner thread with one posted thread message per batch. The log writer
// drains one (WM_USER+8); each administration session drains its own
// (WM_USER+7).
#pragma once

#include <cstddef>
#include <vector>

#include "engine/message.h"
#include "foundation/lockable_containers.h"

class CMessageQueue : public CLockableList {
 public:
  CMessageQueue() : CLockableList(RUNTIME_CLASS(CMessage)) {}
  // Deletes every message still queued.
  ~CMessageQueue() override;

  // From now on posts wake `thread` (0: the calling thread) with `message`.
  void Init(DWORD thread, UINT message);

  // Appends `message` (the queue takes it) and, unless a wake-up is already
  // outstanding, posts the wake message to the owner thread. Before Init the
  // message is dropped: deleted when it is auto-deleting, else left to its
  // owner. Any thread. TRUE when the message was queued.
  BOOL Post(CMessage* message);

  // Post for each of `messages`, in order, in one hold of the lock and with
  // at most one wake-up; the queue takes them all.
  void PostBatch(const std::vector<CMessage*>& messages);

  // Removes and returns the oldest message (the caller takes it), or
  // nullptr. Once the queue is empty the next Post wakes the owner again.
  CMessage* Fetch();
  // Moves up to `most` of the oldest messages, in order, onto the end of
  // `out` (the caller takes them) in one hold of the lock, so that a
  // draining thread does not contend with the posters once per message.
  // Wakes as Fetch does once the queue is empty. The number moved.
  std::size_t FetchBatch(std::vector<CMessage*>& out, std::size_t most);

  BOOL WakePosted() const { return wake_posted_; }

 private:
  BOOL wake_posted_ = FALSE;
  DWORD owner_thread_ = 0;
  UINT wake_message_ = 0;
  BOOL enabled_ = FALSE;
};
