// One stream connection between the host and the guest, as the platform hands
// it over: a connected stream socket the program uses directly, and a close.
#pragma once

namespace movik {

class Connection {
 public:
  virtual ~Connection() = default;

  // The connected stream socket; valid until close.
  virtual int fileDescriptor() const = 0;

  // Closes the descriptor (and whatever the platform keeps for it). Only the
  // first call acts.
  virtual void close() = 0;
};

}  // namespace movik
