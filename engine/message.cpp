#include "engine/message.h"

#include "platform/classlib/archive.h"

IMPLEMENT_SERIAL(CMessage, CObject, 1)
IMPLEMENT_DYNAMIC(CLogEntry, CMessage)
IMPLEMENT_SERIAL(CSysLogMessage, CMessage, 1)

void CSysLogMessage::Serialize(CArchive& ar) {
  if (ar.IsStoring())
    ar << Category << Code << User << Source << Text << Time;
  else
    ar >> Category >> Code >> User >> Source >> Text >> Time;
}
