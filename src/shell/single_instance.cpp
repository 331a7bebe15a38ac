/*
 * Keeps one running instance per user and identifier, and passes a later launch's command line to
 * it. claim decides the role through a lock file; the primary then calls listen, and a secondary
 * calls hand_over. Both use a local socket beside the lock. A message is a four-byte length, high
 * byte first, followed by JSON, and the answer is a single byte. The receiving side runs on Qt
 * signals and gathers partial messages in buffers_, while hand_over blocks until it is answered or
 * its time is up.
 */
#include "shell/single_instance.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "platform/user_session.h"

namespace tavren {
namespace {

// Counts the JSON text alone, without the four length bytes.
constexpr std::size_t message_limit = 1024 * 1024;
constexpr int read_deadline_ms = 5000;
constexpr int connect_retry_ms = 100;
constexpr char accepted_byte = 'A';
constexpr std::string_view arguments_key = "arguments";
constexpr std::string_view working_directory_key = "workingDirectory";
constexpr std::string_view no_lock_text = "The single-instance lock could not be taken: ";
constexpr std::string_view no_listen_text = "The single-instance channel could not listen: ";
constexpr std::string_view bad_message_text = "The second launch message is malformed.";

// An unreadable peer id counts as a different user.
bool same_user(qintptr descriptor) {
  auto peer = peer_user_id(static_cast<int>(descriptor));
  return peer && *peer == current_user_id();
}

}  // namespace

// The lock lives as long as this object; destroying the object gives the lock up to the next
// launch.
SingleInstance::SingleInstance(Role role, std::filesystem::path socket_path, std::unique_ptr<QLockFile> lock)
    : role_(role), socket_path_(std::move(socket_path)), lock_(std::move(lock)) {}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const std::string& identifier) {
  auto directory = private_runtime_directory(identifier);
  if (!directory) return std::unexpected(std::string(no_lock_text) + directory.error());
  std::string name = identifier + "-" + std::to_string(current_user_id());
  auto lock = std::make_unique<QLockFile>(QString::fromStdString((*directory / (name + ".lock")).string()));
  lock->setStaleLockTime(0);  // a live holder keeps the lock however long it runs
  Role role = Role::primary;
  // Zero means no waiting. LockFailedError says that another process holds the lock, which makes
  // this launch the secondary; other errors leave the role undecided and go back to the caller.
  if (!lock->tryLock(0)) {
    if (lock->error() != QLockFile::LockFailedError) {
      return std::unexpected(std::string(no_lock_text) + "the lock file is not writable");
    }
    role = Role::secondary;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(role, *directory / (name + ".sock"), std::move(lock)));
}

std::expected<void, std::string> SingleInstance::listen(SecondLaunchHook hook) {
  hook_ = std::move(hook);
  QString path = QString::fromStdString(socket_path_.string());
  // Call listen in the primary role only: this removes the socket file even if a live instance is
  // listening on it.
  QLocalServer::removeServer(path);  // a socket left by a run that ended without closing it
  server_ = new QLocalServer(this);
  // Must come before listen, since the access rights are applied when the socket is created.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return std::unexpected(std::string(no_listen_text) + server_->errorString().toStdString());
  connect(server_, &QLocalServer::newConnection, this, [this] { accept_connections(); });
  return {};
}

void SingleInstance::accept_connections() {
  // One signal may stand for several waiting connections, so the queue is emptied each time.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (!same_user(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // The time runs from acceptance and is not restarted by arriving bytes, so a slow sender can't
    // hold a connection open. The timer is the socket's child and goes with it.
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Buffers are keyed by address; a leftover entry could hand old bytes to a later socket at the
    // same address.
    connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.erase(socket); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_from(socket); });
    deadline->start(read_deadline_ms);
    // Bytes may have arrived before readyRead was connected, and no signal would come for them.
    read_from(socket);
  }
}

// Called for every piece that arrives; it returns early until the message is whole. For 300 bytes
// of JSON the length bytes are 0, 0, 1, 44, and decoding waits for 304 bytes.
void SingleInstance::read_from(QLocalSocket* socket) {
  QByteArray& buffer = buffers_[socket];
  buffer.append(socket->readAll());
  if (static_cast<std::size_t>(buffer.size()) > message_limit + 4) {
    socket->abort();
    return;
  }
  if (buffer.size() < 4) return;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  auto length = (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[0])) << 24) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[1])) << 16) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[2])) << 8) |
                static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[3]));
  // The bound also keeps 4 + length below from wrapping around in 32 bits.
  if (length > message_limit) {
    socket->abort();
    return;
  }
  if (static_cast<std::uint32_t>(buffer.size()) < 4 + length) return;
  auto launch = decode(buffer.left(4 + static_cast<qsizetype>(length)).toStdString());
  // This ends the life of the buffer reference above; decode has already worked on a copy.
  buffers_.erase(socket);
  if (!launch) {
    // Closing without the accepted byte makes the sender's hand_over return false.
    socket->abort();
    return;
  }
  // The answer goes out before the hook runs, so the second launch does not wait for the hook's
  // work.
  socket->write(&accepted_byte, 1);
  socket->flush();
  socket->disconnectFromServer();
  if (hook_) hook_(*launch);
}

// One time budget covers connecting, writing and the answer: with 2000 ms given and 1500 ms used,
// the next wait gets at most 500 ms. left() stops at zero because Qt takes a wait of -1 as
// endless.
bool SingleInstance::hand_over(const SecondLaunch& launch, std::chrono::milliseconds within) const {
  QElapsedTimer clock;
  clock.start();
  auto left = [&] { return static_cast<int>(std::max<qint64>(0, within.count() - clock.elapsed())); };
  QLocalSocket socket;
  const QString path = QString::fromStdString(socket_path_.string());
  // The running instance may hold the lock a moment before it listens.
  while (true) {
    socket.connectToServer(path);
    if (socket.waitForConnected(std::max(1, left()))) break;
    socket.abort();
    // Gives up when the time left would not outlast the pause before another try.
    if (left() <= connect_retry_ms) return false;
    QThread::msleep(connect_retry_ms);
  }
  // Checked before writing, so the arguments go only to a process of the same user.
  if (!same_user(socket.socketDescriptor())) return false;
  std::string message = encode(launch);
  socket.write(message.data(), static_cast<qint64>(message.size()));
  while (socket.bytesToWrite() > 0) {
    if (left() == 0 || !socket.waitForBytesWritten(left())) return false;
  }
  while (socket.bytesAvailable() < 1) {
    if (left() == 0 || !socket.waitForReadyRead(left())) return false;
  }
  char answer = 0;
  return socket.read(&answer, 1) == 1 && answer == accepted_byte;
}

std::string SingleInstance::encode(const SecondLaunch& launch) {
  nlohmann::json body{{arguments_key, launch.arguments}, {working_directory_key, launch.working_directory}};
  // Command-line bytes need not be valid UTF-8, and a strict dump would throw on them. Here
  // invalid bytes become the replacement character, so such an argument arrives altered.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::uint32_t length = static_cast<std::uint32_t>(text.size());
  std::string message;
  message.push_back(static_cast<char>((length >> 24) & 0xFF));
  message.push_back(static_cast<char>((length >> 16) & 0xFF));
  message.push_back(static_cast<char>((length >> 8) & 0xFF));
  message.push_back(static_cast<char>(length & 0xFF));
  return message + text;
}

// The length bytes are skipped, not compared with the text; read_from has already cut the message
// to size. Parsing is set not to throw, so bad JSON comes back as a discarded value.
std::expected<SecondLaunch, std::string> SingleInstance::decode(const std::string& message) {
  if (message.size() < 4) return std::unexpected(std::string(bad_message_text));
  auto body = nlohmann::json::parse(message.substr(4), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected(std::string(bad_message_text));
  SecondLaunch launch;
  auto arguments = body.find(arguments_key);
  auto directory = body.find(working_directory_key);
  if (arguments == body.end() || !arguments->is_array() || directory == body.end() || !directory->is_string()) {
    return std::unexpected(std::string(bad_message_text));
  }
  // One entry that is not a string rejects the whole message, while an empty list is accepted.
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::unexpected(std::string(bad_message_text));
    launch.arguments.push_back(argument.get<std::string>());
  }
  launch.working_directory = directory->get<std::string>();
  return launch;
}

}  // namespace tavren
