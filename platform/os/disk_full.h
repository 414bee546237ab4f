// Writes that find no room on their disk. Every kind of write the gateway
// makes (log lines, history records, cache files, the registry store) tells
// this reporter how it went, from the one place that kind of write passes.
// A file that has run out of room is reported once, in the event log and on
// standard error, naming the file and the system's error; once more when a
// write to it succeeds and its disk has room again. The writes in between
// say nothing, so a full disk costs the log one line, not one per write.
//
// Any thread. The reporter keeps one small entry per file while that file
// is short of room; the check after a successful write is one atomic load
// while no file is.
#pragma once

#include <string>

namespace trovane::platform {

// True for the errno values that mean a write found no room: the disk is
// full (ENOSPC) or the owner's quota is used up (EDQUOT).
bool IsNoRoomError(int error);

// A write to `file` failed with errno `error`. Only the no-room errors
// count; the first one since the file last had room is reported. Never
// throws; called after the writer has released its own locks, since the
// report itself writes the event log.
void NoteWriteFailed(const std::string& file, int error);

// A write to `file` succeeded. When the file was short of room and its disk
// now has some to spare, the recovery is reported; a write that only fits
// the last bytes of a full disk does not end the state, so a disk that
// stays full is reported once however its writes alternate. Never throws.
void NoteWriteSucceeded(const std::string& file);

}  // namespace trovane::platform
