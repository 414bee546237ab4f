// CGatewayOwners: the owners of the engine's start-up steps that are part of
// the program today. Owners still missing keep CEngineOwners' stand-ins.
#pragma once

#include <memory>

#include "engine/engine_owners.h"

class X1Socket;

class CGatewayOwners : public CEngineOwners {
 public:
  CGatewayOwners();
  ~CGatewayOwners() override;

  // The first socket of the process, made on the engine thread, makes the
  // notification window there; every socket notification and look-up
  // completion of the program is then handled on the engine thread.
  void CreateNotificationSocket() override;
  void DestroyNotificationSocket() override;

 private:
  std::unique_ptr<X1Socket> first_socket_;
};
