#include "engine/dhcp_lease_table.h"

CDhcpLeaseTable::~CDhcpLeaseTable() {
  CScopedLock lock(LeasesByAddress);
  LeasesByAddress.DeleteAll();
}

void CDhcpLeaseTable::DeleteAll() {
  try {
    // The name and hardware indexes point at the same leases: emptied
    // with them, so that neither keeps a freed one.
    CScopedLock by_address(LeasesByAddress);
    LeasesByAddress.DeleteAll();
    {
      CScopedLock by_name(LeasesByName);
      LeasesByName.RemoveAll();
    }
    CScopedLock by_hardware(LeasesByHardwareId);
    LeasesByHardwareId.RemoveAll();
  } catch (...) {
  }
}
