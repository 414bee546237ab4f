#include "foundation/mib_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/mib_tables.h"

namespace mib = trovane::platform;

namespace {

// mib-2 = 1.3.6.1.2.1; the tables below it, with the position of the
// column number in their OIDs (the tenth sub-identifier).
constexpr UINT kMib2[] = {1, 3, 6, 1, 2, 1};
constexpr UINT kColumnAt = 9;

bool Under(const CMibOid& oid, std::initializer_list<UINT> table) {
  if (oid.count < 6 + table.size() + 1) return false;
  if (!std::equal(std::begin(kMib2), std::end(kMib2), oid.ids)) return false;
  return std::equal(table.begin(), table.end(), oid.ids + 6);
}

bool AddressAt(const CMibOid& oid, UINT at, DWORD& address) {
  if (oid.count < at + 4) return false;
  address = 0;
  for (UINT i = 0; i < 4; ++i) {
    if (oid.ids[at + i] > 255) return false;
    address = (address << 8) | oid.ids[at + i];
  }
  return true;
}

// One variable's value.
struct Value {
  enum Kind { kNone, kNumber, kOctets, kAddress } kind = kNone;
  DWORD number = 0;
  std::string octets;
};

Value Number(DWORD n) { return {Value::kNumber, n, {}}; }
Value Address(DWORD a) { return {Value::kAddress, a, {}}; }

Value InterfaceColumn(const mib::MibInterfaceRow& r, UINT column) {
  switch (column) {
    case 1: return Number(r.ifIndex);
    case 2: return {Value::kOctets, 0, r.ifDescr};
    case 3: return Number(r.ifType);
    case 4: return Number(r.ifMtu);
    case 5: return Number(r.ifSpeed);
    case 6:
      return {Value::kOctets, 0,
              std::string(reinterpret_cast<const char*>(r.ifPhysAddress), r.ifPhysAddressLength)};
    case 8: return Number(r.ifOperStatus);
    case 9: return Number(r.ifLastChange);
    case 10: return Number(r.ifInOctets);
    case 11: return Number(r.ifInUcastPkts);
    case 12: return Number(r.ifInNUcastPkts);
    case 13: return Number(r.ifInDiscards);
    case 14: return Number(r.ifInErrors);
    case 15: return Number(r.ifInUnknownProtos);
    case 16: return Number(r.ifOutOctets);
    case 17: return Number(r.ifOutUcastPkts);
    case 18: return Number(r.ifOutNUcastPkts);
    case 19: return Number(r.ifOutDiscards);
    case 20: return Number(r.ifOutErrors);
    case 21: return Number(r.ifOutQLen);
    default: return {};
  }
}

Value AddressColumn(const mib::MibAddressRow& r, UINT column) {
  switch (column) {
    case 1: return Address(r.ipAdEntAddr);
    case 2: return Number(r.ipAdEntIfIndex);
    case 3: return Address(r.ipAdEntNetMask);
    case 4: return Number(r.ipAdEntBcastAddr);
    case 5: return Number(r.ipAdEntReasmMaxSize);
    default: return {};
  }
}

Value TcpColumn(const mib::MibTcpRow& r, UINT column) {
  switch (column) {
    case 1: return Number(r.tcpConnState);
    case 2: return Address(r.tcpConnLocalAddress);
    case 3: return Number(r.tcpConnLocalPort);
    case 4: return Address(r.tcpConnRemAddress);
    case 5: return Number(r.tcpConnRemPort);
    default: return {};
  }
}

Value RouteColumn(const mib::MibRouteRow& r, UINT column) {
  switch (column) {
    case 1: return Address(r.ipRouteDest);
    case 2: return Number(r.ipRouteIfIndex);
    case 3: return Number(r.ipRouteMetric1);
    case 4: return Number(r.ipRouteMetric2);
    case 5: return Number(r.ipRouteMetric3);
    case 6: return Number(r.ipRouteMetric4);
    case 7: return Address(r.ipRouteNextHop);
    case 8: return Number(r.ipRouteType);
    case 9: return Number(r.ipRouteProto);
    case 10: return Number(r.ipRouteAge);
    case 11: return Address(r.ipRouteMask);
    case 12: return Number(r.ipRouteMetric5);
    default: return {};
  }
}

// The variable `oid` names, read from a fresh look at its table.
Value Get(const CMibOid& oid) {
  mib::MibTables& tables = mib::CurrentMibTables();
  const UINT column = oid.count > kColumnAt ? oid.ids[kColumnAt] : 0;
  if (Under(oid, {2, 2, 1}) && oid.count == 11) {
    std::vector<mib::MibInterfaceRow> rows;
    if (!tables.ReadInterfaces(rows)) return {};
    for (const auto& r : rows)
      if (r.ifIndex == oid.ids[10]) return InterfaceColumn(r, column);
  } else if (Under(oid, {4, 20, 1}) && oid.count == 14) {
    DWORD address = 0;
    std::vector<mib::MibAddressRow> rows;
    if (!AddressAt(oid, 10, address) || !tables.ReadAddresses(rows)) return {};
    for (const auto& r : rows)
      if (r.ipAdEntAddr == address) return AddressColumn(r, column);
  } else if (Under(oid, {6, 13, 1}) && oid.count == 20) {
    DWORD local = 0, remote = 0;
    std::vector<mib::MibTcpRow> rows;
    if (!AddressAt(oid, 10, local) || !AddressAt(oid, 15, remote) || !tables.ReadTcpConnections(rows))
      return {};
    for (const auto& r : rows)
      if (r.tcpConnLocalAddress == local && r.tcpConnLocalPort == oid.ids[14] &&
          r.tcpConnRemAddress == remote && r.tcpConnRemPort == oid.ids[19])
        return TcpColumn(r, column);
  } else if (Under(oid, {4, 21, 1}) && oid.count == 14) {
    DWORD dest = 0;
    std::vector<mib::MibRouteRow> rows;
    if (!AddressAt(oid, 10, dest) || !tables.ReadRoutes(rows)) return {};
    for (const auto& r : rows)
      if (r.ipRouteDest == dest) return RouteColumn(r, column);
  }
  return {};
}

void FromRow(const mib::MibInterfaceRow& r, CMibInterface& i) {
  i.ifIndex = r.ifIndex;
  i.ifDescr = r.ifDescr;
  i.ifType = r.ifType;
  i.ifMtu = r.ifMtu;
  std::memcpy(i.ifPhysAddress, r.ifPhysAddress, sizeof i.ifPhysAddress);
  i.ifPhysAddressLength = std::min<DWORD>(r.ifPhysAddressLength, CMibInterface::kMaxPhysAddress);
  i.ifLastChange = r.ifLastChange;
}

void CountersFromRow(const mib::MibInterfaceRow& r, CMibInterface& i) {
  i.ifSpeed = r.ifSpeed;
  i.ifOperStatus = r.ifOperStatus;
  i.ifLastChange = r.ifLastChange;
  i.ifInOctets = r.ifInOctets;
  i.ifInUcastPkts = r.ifInUcastPkts;
  i.ifInNUcastPkts = r.ifInNUcastPkts;
  i.ifInDiscards = r.ifInDiscards;
  i.ifInErrors = r.ifInErrors;
  i.ifInUnknownProtos = r.ifInUnknownProtos;
  i.ifOutOctets = r.ifOutOctets;
  i.ifOutUcastPkts = r.ifOutUcastPkts;
  i.ifOutNUcastPkts = r.ifOutNUcastPkts;
  i.ifOutDiscards = r.ifOutDiscards;
  i.ifOutErrors = r.ifOutErrors;
  i.ifOutQLen = r.ifOutQLen;
}

bool FindInterface(const std::vector<mib::MibInterfaceRow>& rows, DWORD if_index,
                   CMibInterface& out) {
  for (const auto& r : rows) {
    if (r.ifIndex != if_index) continue;
    FromRow(r, out);
    CountersFromRow(r, out);
    return true;
  }
  return false;
}

bool ReadInterfaceRows(std::vector<mib::MibInterfaceRow>& rows) {
  return CMibReader::Instance().IsStarted() && mib::CurrentMibTables().ReadInterfaces(rows);
}

void FromRow(const mib::MibAddressRow& r, CMibAddressEntry& e) {
  e.ipAdEntAddr = r.ipAdEntAddr;
  e.ipAdEntIfIndex = r.ipAdEntIfIndex;
  e.ipAdEntNetMask = r.ipAdEntNetMask;
  e.ipAdEntBcastAddr = r.ipAdEntBcastAddr;
  e.ipAdEntReasmMaxSize = r.ipAdEntReasmMaxSize;
  e.m_oid = CMibReader::MakeOid({1, 3, 6, 1, 2, 1, 4, 20, 1, 1, static_cast<int>(r.ipAdEntAddr >> 24),
                                 static_cast<int>((r.ipAdEntAddr >> 16) & 0xFF),
                                 static_cast<int>((r.ipAdEntAddr >> 8) & 0xFF),
                                 static_cast<int>(r.ipAdEntAddr & 0xFF)});
}

void FromRow(const mib::MibRouteRow& r, CMibRouteEntry& e) {
  e.ipRouteDest = r.ipRouteDest;
  e.ipRouteIfIndex = r.ipRouteIfIndex;
  e.ipRouteMetric1 = r.ipRouteMetric1;
  e.ipRouteMetric2 = r.ipRouteMetric2;
  e.ipRouteMetric3 = r.ipRouteMetric3;
  e.ipRouteMetric4 = r.ipRouteMetric4;
  e.ipRouteNextHop = r.ipRouteNextHop;
  e.ipRouteType = r.ipRouteType;
  e.ipRouteProto = r.ipRouteProto;
  e.ipRouteAge = r.ipRouteAge;
  e.ipRouteMask = r.ipRouteMask;
  e.ipRouteMetric5 = r.ipRouteMetric5;
}

void DeleteEntries(CLockableList& list) {
  for (CObject* o : list) DeleteElement(o);
  list.RemoveAll();
}

// Replaces the list's entries with `fresh`, whose ownership it takes.
template <typename Entry>
void ReplaceEntries(CLockableList& list, std::vector<std::unique_ptr<Entry>>& fresh) {
  DeleteEntries(list);
  for (auto& e : fresh) list.CObList::AddTail(e.release());
}

}  // namespace

// ---- CMibReader ----

CMibReader& CMibReader::Instance() {
  static CMibReader reader;
  return reader;
}

BOOL CMibReader::Start() {
  if (m_bInitialised) return TRUE;
  m_bInitialised = mib::CurrentMibTables().Open() ? TRUE : FALSE;
  return m_bInitialised;
}

CMibOid CMibReader::MakeOid(std::initializer_list<int> numbers) {
  CMibOid oid;
  for (int n : numbers) {
    if (n == -1 || oid.count == CMibOid::kMaxIds) break;
    oid.ids[oid.count++] = static_cast<UINT>(n);
  }
  return oid;
}

BOOL CMibReader::GetInteger(const CMibOid& oid, DWORD& value) {
  if (!m_bInitialised) return FALSE;
  const Value v = Get(oid);
  if (v.kind != Value::kNumber) return FALSE;
  value = v.number;
  return TRUE;
}

BOOL CMibReader::GetOctets(const CMibOid& oid, BYTE* buffer, DWORD& length) {
  if (!m_bInitialised) return FALSE;
  const Value v = Get(oid);
  if (v.kind != Value::kOctets || v.octets.size() > length) return FALSE;
  std::memcpy(buffer, v.octets.data(), v.octets.size());
  length = static_cast<DWORD>(v.octets.size());
  return TRUE;
}

BOOL CMibReader::GetIpAddress(const CMibOid& oid, DWORD& address) {
  if (!m_bInitialised) return FALSE;
  const Value v = Get(oid);
  if (v.kind != Value::kAddress) return FALSE;
  address = v.number;
  return TRUE;
}

BOOL CMibReader::GetString(const CMibOid& oid, std::string& text) {
  if (!m_bInitialised) return FALSE;
  const Value v = Get(oid);
  if (v.kind != Value::kOctets) return FALSE;
  text = v.octets;
  return TRUE;
}

BOOL CMibReader::HasTcpConnection(DWORD local_address) {
  if (!m_bInitialised) return FALSE;
  std::vector<mib::MibTcpRow> rows;
  if (!mib::CurrentMibTables().ReadTcpConnections(rows)) return FALSE;
  for (const auto& r : rows) {
    if (r.tcpConnLocalAddress != local_address) continue;
    if (r.tcpConnState == mib::kMibTcpSynSent || r.tcpConnState == mib::kMibTcpSynReceived ||
        r.tcpConnState == mib::kMibTcpEstablished)
      return TRUE;
  }
  return FALSE;
}

// ---- entries ----

BOOL CMibInterface::Read(DWORD if_index) {
  std::vector<mib::MibInterfaceRow> rows;
  if (!ReadInterfaceRows(rows)) return FALSE;
  return FindInterface(rows, if_index, *this) ? TRUE : FALSE;
}

BOOL CMibInterface::RefreshCounters() {
  std::vector<mib::MibInterfaceRow> rows;
  if (!ReadInterfaceRows(rows)) return FALSE;
  for (const auto& r : rows) {
    if (r.ifIndex != ifIndex) continue;
    CountersFromRow(r, *this);
    return TRUE;
  }
  return FALSE;
}

void CMibInterface::CopyFrom(const CMibInterface& o) {
  ifIndex = o.ifIndex;
  ifDescr = o.ifDescr;
  ifType = o.ifType;
  ifMtu = o.ifMtu;
  ifSpeed = o.ifSpeed;
  std::memcpy(ifPhysAddress, o.ifPhysAddress, sizeof ifPhysAddress);
  ifPhysAddressLength = o.ifPhysAddressLength;
  ifOperStatus = o.ifOperStatus;
  ifLastChange = o.ifLastChange;
  ifInOctets = o.ifInOctets;
  ifInUcastPkts = o.ifInUcastPkts;
  ifInNUcastPkts = o.ifInNUcastPkts;
  ifInDiscards = o.ifInDiscards;
  ifInErrors = o.ifInErrors;
  ifInUnknownProtos = o.ifInUnknownProtos;
  ifOutOctets = o.ifOutOctets;
  ifOutUcastPkts = o.ifOutUcastPkts;
  ifOutNUcastPkts = o.ifOutNUcastPkts;
  ifOutDiscards = o.ifOutDiscards;
  ifOutErrors = o.ifOutErrors;
  ifOutQLen = o.ifOutQLen;
}

BOOL CMibAddressEntry::Refresh() {
  CMibReader& reader = CMibReader::Instance();
  CMibOid column = m_oid;
  if (column.count != 14) return FALSE;
  DWORD address = 0, mask = 0, bcast = 0, reasm = 0;
  column.ids[kColumnAt] = 1;
  BOOL ok = reader.GetIpAddress(column, address);
  column.ids[kColumnAt] = 3;
  ok = ok && reader.GetIpAddress(column, mask);
  column.ids[kColumnAt] = 4;
  ok = ok && reader.GetInteger(column, bcast);
  column.ids[kColumnAt] = 5;
  ok = ok && reader.GetInteger(column, reasm);
  if (!ok) return FALSE;
  ipAdEntAddr = address;
  ipAdEntNetMask = mask;
  ipAdEntBcastAddr = bcast;
  ipAdEntReasmMaxSize = reasm;
  return m_interface.RefreshCounters();
}

void CMibAddressEntry::CopyFrom(const CMibAddressEntry& o) {
  ipAdEntAddr = o.ipAdEntAddr;
  ipAdEntIfIndex = o.ipAdEntIfIndex;
  ipAdEntNetMask = o.ipAdEntNetMask;
  ipAdEntBcastAddr = o.ipAdEntBcastAddr;
  ipAdEntReasmMaxSize = o.ipAdEntReasmMaxSize;
  m_oid = o.m_oid;
  m_interface.CopyFrom(o.m_interface);
}

void CMibRouteEntry::CopyFrom(const CMibRouteEntry& o) {
  ipRouteDest = o.ipRouteDest;
  ipRouteIfIndex = o.ipRouteIfIndex;
  ipRouteMetric1 = o.ipRouteMetric1;
  ipRouteMetric2 = o.ipRouteMetric2;
  ipRouteMetric3 = o.ipRouteMetric3;
  ipRouteMetric4 = o.ipRouteMetric4;
  ipRouteNextHop = o.ipRouteNextHop;
  ipRouteType = o.ipRouteType;
  ipRouteProto = o.ipRouteProto;
  ipRouteAge = o.ipRouteAge;
  ipRouteMask = o.ipRouteMask;
  ipRouteMetric5 = o.ipRouteMetric5;
}

BOOL CMibRouteEntry::SameRoute(const CMibRouteEntry& o) const {
  return ipRouteDest == o.ipRouteDest && ipRouteIfIndex == o.ipRouteIfIndex &&
         ipRouteMetric1 == o.ipRouteMetric1 && ipRouteMetric2 == o.ipRouteMetric2 &&
         ipRouteMetric3 == o.ipRouteMetric3 && ipRouteMetric4 == o.ipRouteMetric4 &&
         ipRouteNextHop == o.ipRouteNextHop && ipRouteType == o.ipRouteType &&
         ipRouteProto == o.ipRouteProto && ipRouteMask == o.ipRouteMask &&
         ipRouteMetric5 == o.ipRouteMetric5;
}

// ---- tables ----

CMibAddressTable::CMibAddressTable() = default;

CMibAddressTable::~CMibAddressTable() noexcept(false) { DeleteEntries(m_list); }

BOOL CMibAddressTable::Refresh() {
  CScopedLock lock(m_list);
  std::vector<mib::MibInterfaceRow> interfaces;
  std::vector<mib::MibAddressRow> rows;
  if (!ReadInterfaceRows(interfaces) || !mib::CurrentMibTables().ReadAddresses(rows)) {
    m_bLoaded = FALSE;
    return FALSE;
  }
  std::vector<std::unique_ptr<CMibAddressEntry>> fresh;
  for (const auto& r : rows) {
    auto entry = std::make_unique<CMibAddressEntry>();
    FromRow(r, *entry);
    // An address whose interface went away between the two reads is dropped.
    if (!FindInterface(interfaces, r.ipAdEntIfIndex, entry->m_interface)) continue;
    fresh.push_back(std::move(entry));
  }
  ReplaceEntries(m_list, fresh);
  m_bLoaded = TRUE;
  return TRUE;
}

BOOL CMibAddressTable::FindByAddress(DWORD address, CMibAddressEntry& out) {
  if (!m_bLoaded) Refresh();
  if (address == 0) return FALSE;
  CScopedLock lock(m_list);
  for (CObject* o : m_list) {
    auto* e = static_cast<CMibAddressEntry*>(o);
    if (e->ipAdEntAddr != address) continue;
    out.CopyFrom(*e);
    return TRUE;
  }
  return FALSE;
}

DWORD CMibAddressTable::GetAddressOfInterface(DWORD if_index) {
  if (!m_bLoaded) Refresh();
  CScopedLock lock(m_list);
  for (CObject* o : m_list) {
    auto* e = static_cast<CMibAddressEntry*>(o);
    if (e->ipAdEntIfIndex == if_index) return e->ipAdEntAddr;
  }
  return 0;
}

CMibRouteTable::CMibRouteTable() = default;

CMibRouteTable::~CMibRouteTable() noexcept(false) { DeleteEntries(m_list); }

BOOL CMibRouteTable::Refresh() {
  CScopedLock lock(m_list);
  std::vector<mib::MibRouteRow> rows;
  if (!CMibReader::Instance().IsStarted() || !mib::CurrentMibTables().ReadRoutes(rows)) {
    m_bLoaded = FALSE;
    return FALSE;
  }
  std::vector<std::unique_ptr<CMibRouteEntry>> fresh;
  for (const auto& r : rows) {
    auto entry = std::make_unique<CMibRouteEntry>();
    FromRow(r, *entry);
    fresh.push_back(std::move(entry));
  }
  ReplaceEntries(m_list, fresh);
  m_nRoutes = static_cast<int>(m_list.GetCount());
  m_bLoaded = TRUE;
  return TRUE;
}

BOOL CMibRouteTable::Update() {
  {
    CScopedLock lock(m_list);
    DeleteEntries(m_list);
    m_nRoutes = 0;
    m_bLoaded = FALSE;
  }
  return Refresh();
}

BOOL CMibRouteTable::Snapshot() {
  CMibRouteTable fresh;
  fresh.Refresh();
  CScopedLock lock(m_list);
  bool same = fresh.m_bLoaded == m_bLoaded && fresh.m_nRoutes == m_nRoutes &&
              fresh.m_list.GetCount() == m_list.GetCount();
  for (auto a = m_list.begin(), b = fresh.m_list.begin(); same && a != m_list.end(); ++a, ++b)
    same = static_cast<CMibRouteEntry*>(*a)->SameRoute(*static_cast<CMibRouteEntry*>(*b));
  if (same) return FALSE;
  DeleteEntries(m_list);
  for (CObject* o : fresh.m_list) {
    auto copy = std::make_unique<CMibRouteEntry>();
    copy->CopyFrom(*static_cast<CMibRouteEntry*>(o));
    m_list.CObList::AddTail(copy.release());
  }
  m_bLoaded = fresh.m_bLoaded;
  m_nRoutes = fresh.m_nRoutes;
  return TRUE;
}
