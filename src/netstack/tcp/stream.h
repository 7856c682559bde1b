// The stream connection over a TCP connection, blocking or not.
#pragma once

#include <memory>

#include "base/connection.h"
#include "netstack/tcp/connection.h"

namespace halvirvpn::netstack::tcp {

// Adapts a shared Connection to the stream interface. It keeps no state of its own: calls go
// straight to the connection, including the blocking and try variants, so results and errors are
// the connection's. Shared ownership lets the Connection object outlive this stream when others
// hold it.
class TcpStream final : public base::StreamConnection {
 public:
  // The pointer must not be null: the methods and the destructor use it unchecked.
  explicit TcpStream(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // Runs even after an explicit close() or abort(), so the connection can see close() more than
  // once.
  ~TcpStream() override { connection_->close(); }

  base::Result<std::size_t> read(std::span<std::byte> buffer) override { return connection_->read(buffer); }
  base::Status write(std::span<const std::byte> data) override { return connection_->write(data); }
  base::Result<std::size_t> tryRead(std::span<std::byte> buffer) override { return connection_->tryRead(buffer); }
  base::Result<std::size_t> tryWrite(std::span<const std::byte> data) override { return connection_->tryWrite(data); }
  void onReady(std::function<void()> ready) override { connection_->onReady(std::move(ready)); }
  base::Status closeWrite() override { return connection_->closeWrite(); }
  void close() override { connection_->close(); }
  // Unlike close(), this passes an error, closedError(), as the reason for ending.
  void abort() override { connection_->abort(base::closedError(), true); }
  void onFailure(std::function<void()> failed) override { connection_->onFailure(std::move(failed)); }
  void setReadDeadline(base::Deadline deadline) override { connection_->setReadDeadline(deadline); }
  void setWriteDeadline(base::Deadline deadline) override { connection_->setWriteDeadline(deadline); }
  base::Ipv4Endpoint localEndpoint() const override { return connection_->id().local; }
  base::Ipv4Endpoint remoteEndpoint() const override { return connection_->id().remote; }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace halvirvpn::netstack::tcp
