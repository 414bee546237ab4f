#include "engine/gateway_owners.h"

#include "foundation/x1_socket.h"
#include "platform/sockets.h"

CGatewayOwners::CGatewayOwners() = default;
CGatewayOwners::~CGatewayOwners() = default;

void CGatewayOwners::CreateNotificationSocket() {
  auto socket = std::make_unique<X1Socket>();
  socket->Create(SOCK_STREAM);
  socket->Close();
  first_socket_ = std::move(socket);
}

void CGatewayOwners::DestroyNotificationSocket() { first_socket_.reset(); }
