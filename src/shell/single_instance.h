#pragma once

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace tavren {

// A later launch's command line, as it reaches the running instance.
struct SecondLaunch {
  std::vector<std::string> arguments;  // the program path first
  std::string working_directory;
};
using SecondLaunchHook = std::function<void(const SecondLaunch&)>;

// One running instance per user. The first launch holds a lock file and listens on a local socket
// in a directory only its user can enter; a later launch hands its command line over that socket
// and ends. Both ends check that the other runs as the same user.
class SingleInstance : public QObject {
 public:
  enum class Role { primary, secondary };

  // Takes the instance lock for the identifier; an error when no private place for it exists.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::string& identifier);
  ~SingleInstance() override;

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Primary: starts listening (needs the application object); each later launch reaches the hook
  // on the main thread.
  std::expected<void, std::string> listen(SecondLaunchHook hook);
  // Secondary: hands the command line to the running instance; false when it did not take it in time.
  bool hand_over(const SecondLaunch& launch, std::chrono::milliseconds within = std::chrono::seconds(10)) const;

  // The wire form of a second launch: a 4-byte big-endian length and a JSON object.
  static std::string encode(const SecondLaunch& launch);
  static std::expected<SecondLaunch, std::string> decode(const std::string& message);

 private:
  SingleInstance(Role role, std::filesystem::path socket_path, std::unique_ptr<QLockFile> lock);
  void accept_connections();
  void read_from(QLocalSocket* socket);

  Role role_;
  std::filesystem::path socket_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  SecondLaunchHook hook_;
  std::map<QLocalSocket*, QByteArray> buffers_;
};

}  // namespace tavren
