#include "foundation/lockable_object.h"

IMPLEMENT_SERIAL(CLockableObject, CObject, 1)

void CLockableObject::Serialize(CArchive&) {}
