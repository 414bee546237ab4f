// The MIB-II reader: the few facts the gateway needs about the machine's
// own network stack (which interface a local address belongs to, the
// interfaces' descriptions, types, speeds, physical addresses and traffic
// counters, whether TCP connections are open from a local address, and
// the IPv4 routes), in the shape of the RFC 1213 tables. The rows come from
// platform/os/mib_tables.h; the dialer, the dialer monitor, the NAT
// controller and the engine ask.
//
// One process-wide CMibReader (CMibReader::Instance()). Until its Start has
// succeeded every query fails (FALSE, nothing found) and its callers carry
// on without the facts; a failed Start is tried again by the next call.
//
// Tables: a table object holds its own rows, which it owns and deletes, in
// a CLockableList whose mutex guards every refresh and search. Users
// usually make a fresh table for each question. A refresh builds each row
// from the values of that one row (by its MIB index), and replaces the
// list only once the whole table has been read: a refresh that fails
// leaves the rows read before, adds none and clears the loaded flag.
//
// Threads: queries run on the asking thread (the dialer's, the NAT
// controller's, the engine's); the reader adds no lock of its own and may
// be asked from several threads at once. Nothing throws but std::bad_alloc.
#pragma once

#include <initializer_list>
#include <string>

#include "foundation/lockable_containers.h"
#include "platform/os/win_types.h"

// An object identifier: up to 255 sub-identifiers.
struct CMibOid {
  static constexpr UINT kMaxIds = 255;
  UINT ids[kMaxIds] = {};
  UINT count = 0;
};

class CMibEntry : public CObject {
 public:
  CMibEntry() = default;
  ~CMibEntry() noexcept(false) override {}
};

// One ifTable row.
class CMibInterface : public CMibEntry {
 public:
  static constexpr DWORD kMaxPhysAddress = 10;

  // Reads every column of the interface with this ifIndex; TRUE only when
  // the whole row was read (FALSE for an index the table does not have).
  BOOL Read(DWORD if_index);
  // Reads ifSpeed and the status and traffic columns again.
  BOOL RefreshCounters();
  void CopyFrom(const CMibInterface& other);

  DWORD ifIndex = 0;
  std::string ifDescr;
  DWORD ifType = 0;
  DWORD ifMtu = 0;
  DWORD ifSpeed = 0;
  BYTE ifPhysAddress[kMaxPhysAddress] = {};
  DWORD ifPhysAddressLength = kMaxPhysAddress;  // the most bytes accepted
  DWORD ifOperStatus = 0;
  DWORD ifLastChange = 0;
  DWORD ifInOctets = 0;
  DWORD ifInUcastPkts = 0;
  DWORD ifInNUcastPkts = 0;
  DWORD ifInDiscards = 0;
  DWORD ifInErrors = 0;
  DWORD ifInUnknownProtos = 0;
  DWORD ifOutOctets = 0;
  DWORD ifOutUcastPkts = 0;
  DWORD ifOutNUcastPkts = 0;
  DWORD ifOutDiscards = 0;
  DWORD ifOutErrors = 0;
  DWORD ifOutQLen = 0;
};

// One ipAddrTable row with the interface it belongs to.
class CMibAddressEntry : public CMibEntry {
 public:
  // Reads the row's columns (by its OID) and its interface's counters
  // again; TRUE when all were read.
  BOOL Refresh();
  void CopyFrom(const CMibAddressEntry& other);

  DWORD ipAdEntAddr = 0;  // host order, as every address here
  DWORD ipAdEntIfIndex = 0;
  DWORD ipAdEntNetMask = 0;
  DWORD ipAdEntBcastAddr = 0;
  DWORD ipAdEntReasmMaxSize = 0;
  CMibOid m_oid;  // column 1 of the row: 1.3.6.1.2.1.4.20.1.1.a.b.c.d
  CMibInterface m_interface;
};

// One ipRouteTable row.
class CMibRouteEntry : public CMibEntry {
 public:
  void CopyFrom(const CMibRouteEntry& other);
  // Every field but the age is equal.
  BOOL SameRoute(const CMibRouteEntry& other) const;

  DWORD ipRouteDest = 0;
  DWORD ipRouteIfIndex = 0;
  DWORD ipRouteMetric1 = 0;
  DWORD ipRouteMetric2 = 0;
  DWORD ipRouteMetric3 = 0;
  DWORD ipRouteMetric4 = 0;
  DWORD ipRouteNextHop = 0;
  DWORD ipRouteType = 0;
  DWORD ipRouteProto = 0;
  DWORD ipRouteAge = 0;
  DWORD ipRouteMask = 0;
  DWORD ipRouteMetric5 = 0;
};

class CMibAddressTable : public CMibEntry {
 public:
  CMibAddressTable();
  ~CMibAddressTable() noexcept(false) override;

  // Reads ipAddrTable: one entry per address whose row and interface were
  // read. On success the list holds exactly the table's rows; on failure
  // the list keeps what it held. The loaded flag becomes the result.
  BOOL Refresh();
  // Refreshes when not loaded, then copies the first entry whose address
  // is `address` (never 0.0.0.0) into `out`.
  BOOL FindByAddress(DWORD address, CMibAddressEntry& out);
  // Refreshes when not loaded; the first address on that interface, or 0.
  DWORD GetAddressOfInterface(DWORD if_index);

  CLockableList m_list;  // of CMibAddressEntry, owned
  BOOL m_bLoaded = FALSE;
};

class CMibRouteTable : public CMibEntry {
 public:
  CMibRouteTable();
  ~CMibRouteTable() noexcept(false) override;

  // Reads ipRouteTable, one entry per destination; on success the list
  // holds exactly the table's rows and m_nRoutes their number; on failure
  // the list keeps what it held. The loaded flag becomes the result.
  BOOL Refresh();
  // Deletes every entry, clears the loaded flag and refreshes.
  BOOL Update();
  // Reads a fresh copy; when it differs from the current one (loaded flag,
  // number of routes, or any field but the age of an entry at the same
  // position) the current entries become copies of the fresh ones and the
  // result is TRUE; otherwise FALSE and nothing changes.
  BOOL Snapshot();

  CLockableList m_list;  // of CMibRouteEntry, owned
  BOOL m_bLoaded = FALSE;
  int m_nRoutes = 0;
};

class CMibReader {
 public:
  // The process's reader.
  static CMibReader& Instance();

  CMibReader() = default;
  CMibReader(const CMibReader&) = delete;
  CMibReader& operator=(const CMibReader&) = delete;

  // TRUE once the tables can be read; after a success later calls return
  // TRUE at once, after a failure the next call tries again.
  BOOL Start();
  BOOL IsStarted() const { return m_bInitialised; }

  // The variable the OID names (get). Numbers of every kind read as 32
  // bits; FALSE for an OID the tables do not have, a value of another kind,
  // or before Start.
  BOOL GetInteger(const CMibOid& oid, DWORD& value);
  // Copies the octets when they fit in `length` and sets `length` to their
  // size; a longer value fails.
  BOOL GetOctets(const CMibOid& oid, BYTE* buffer, DWORD& length);
  BOOL GetIpAddress(const CMibOid& oid, DWORD& address);  // host order
  BOOL GetString(const CMibOid& oid, std::string& text);
  // The OID of `numbers`, which end at the first -1 (or at their end).
  static CMibOid MakeOid(std::initializer_list<int> numbers);

  // TRUE when a TCP connection from `local_address` is being opened or is
  // open (synSent, synReceived or established).
  BOOL HasTcpConnection(DWORD local_address);

  // Back to the state before Start. Tests only.
  void ResetForTesting() { m_bInitialised = FALSE; }

 private:
  BOOL m_bInitialised = FALSE;
};
