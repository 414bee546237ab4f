// The common base of the policy objects, users, locations and client
// machines: a run-time class and nothing else. Derived classes that need a
// lock keep a mutex of their own.
#pragma once

#include "platform/classlib/runtime_class.h"

class CLockableObject : public CObject {
  DECLARE_SERIAL(CLockableObject)

 public:
  CLockableObject() = default;

  // The base has no image.
  void Serialize(CArchive& ar) override;
};
