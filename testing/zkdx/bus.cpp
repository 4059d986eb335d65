// Our stand-in for the platform's tag bus library. See zkdx.h for how it behaves.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "testing/zkdx/zkdx.h"
#include "vartek/zk_dx.h"

namespace voq::testing::zkdx {
namespace {

constexpr std::uint32_t kMaxType = 13;
// The least capacity of an entry that an injection, or the first publish of a variable-size type,
// creates, so that later and longer values still fit it.
constexpr std::uint32_t kVariableCapacity = 4000;
// Bounds topics and entry paths alike, and sizes the receiver's buffer: a valid topic has at most
// 4095 bytes, which is just what one receive takes.
constexpr std::size_t kPathLimit = 4096;
constexpr std::array<char, 4> kMagic = {'Z', 'K', 'D', 'X'};
constexpr std::uint32_t kVersion = 1;
// The lookup log is for tests; a long run (a benchmark, a daemon) must not grow it without end.
constexpr std::size_t kLookupLogLimit = 1 << 16;
// Changes reach the subscribers of other processes through the sockets in this folder of the
// root, one per process that has clients with change callbacks.
constexpr const char* kNotifyFolder = ".zkdx-notify";
constexpr auto kPeerRefresh = std::chrono::milliseconds(100);
// Room for a burst of changes on their way to a slow subscriber process.
constexpr int kNotifyBuffer = 4 << 20;

}  // namespace

// The entry types sit outside the file's anonymous namespace: the C handles below, which live in
// the global namespace, hold them.
// The head of an entry file; the value follows it.
struct EntryHeader {
  std::array<char, 4> magic;
  std::uint32_t version;
  std::uint32_t type;
  // Bytes set aside for the value behind the header; size tells how many of them are in use, and a
  // size of 0 reads as nothing published.
  std::uint32_t capacity;
  std::uint32_t size;
  std::uint32_t reserved;
  std::uint64_t timestamp;
  // Rises by one with each write. A tag compares it with the number it read last to tell whether
  // the value is new.
  std::uint64_t sequence;
};
// Processes share these bytes through the file, so the layout must stay put: six 4-byte fields
// make 24 bytes and two 8-byte fields add 16, without padding.
static_assert(sizeof(EntryHeader) == 40);

// One topic's shared-memory entry.
struct Entry {
  std::string topic;
  std::string path;
  std::uint8_t* map = nullptr;
  std::size_t map_size = 0;
  // The file that is mapped: another process that declares the topic afresh makes a new one.
  ino_t inode = 0;
  // Set once the entry no longer stands for its topic. Tags that share it see the flag and look
  // the topic up again, while the mapping lasts until the last holder lets go.
  bool removed = false;

  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    if (map != nullptr) munmap(map, map_size);
  }
  EntryHeader* header() const { return reinterpret_cast<EntryHeader*>(map); }
  std::uint8_t* data() const { return map + sizeof(EntryHeader); }
};

namespace {

// The value size in bytes of a fixed-size type, or 0 for a type whose values vary in size: type 3
// gives 4, type 11 gives 0.
std::uint32_t FixedSize(std::uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 5:
      return 1;
    case 2:
    case 6:
      return 2;
    case 3:
    case 7:
    case 9:
      return 4;
    case 4:
    case 8:
    case 10:
      return 8;
    default:
      return 0;
  }
}

// Empty levels are kept, which is how the callers notice a malformed topic: "a//b" gives "a", ""
// and "b". The views point into the argument and must not outlive it.
std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> levels;
  for (;;) {
    const auto end = topic.find('/');
    levels.push_back(topic.substr(0, end));
    if (end == std::string_view::npos) return levels;
    topic.remove_prefix(end + 1);
  }
}

// A topic names a file below the root and nothing else.
bool ValidTopic(const char* topic) {
  if (topic == nullptr || topic[0] == '\0' || std::strlen(topic) >= kPathLimit) return false;
  for (std::string_view level : Levels(topic)) {
    // Such levels could lead out of the root, as "../x" would, or give one file two names. A
    // leading slash shows up here as an empty first level.
    if (level.empty() || level == "." || level == "..") return false;
  }
  return true;
}

// A "+" stands for exactly one level: "+/temp" matches "m1/temp" but not "m1/a/temp". Other text
// is compared as it stands.
bool Matches(std::string_view pattern, std::string_view topic) {
  const auto wanted = Levels(pattern);
  const auto given = Levels(topic);
  if (wanted.size() != given.size()) return false;
  for (std::size_t n = 0; n < wanted.size(); ++n) {
    if (wanted[n] != "+" && wanted[n] != given[n]) return false;
  }
  return true;
}

// Several topics can share a slot, so a changed slot says that some tag in its list changed, not
// which one.
std::uint32_t Slot(std::string_view topic) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : topic) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash % DX_SLOT_COUNT;
}

struct Failure {
  int result = 0;
  int remaining = 0;
};

}  // namespace
}  // namespace voq::testing::zkdx

using voq::testing::zkdx::Entry;
using voq::testing::zkdx::Op;

// A client's handle on one topic. The client's map, its slot list and the bus's set of live tags
// all point to it; the C calls look a handle up in that set before they touch it.
struct _dx_tag {
  dx_t* owner = nullptr;
  std::string topic;
  std::shared_ptr<Entry> entry;
  // A provider tag stands for the topic itself: destroying it removes the entry and its file too.
  bool provider = false;
  std::uint64_t read_sequence = 0;
  std::uint32_t slot = 0;
  dx_tag_node_t* node = nullptr;
};

// One bus client. Its state is guarded by the bus's single mutex, on which wake waits as well. A
// client with a callback also has a notifier thread, which turns pending slots into calls.
struct _dx_t {
  std::string name;
  dx_change_callback_t callback = nullptr;
  void* user_data = nullptr;
  // While this is off, changes gather in pending and are not delivered.
  bool notify = false;
  std::vector<std::string> subscriptions;
  std::map<std::string, dx_tag_t*, std::less<>> tags;
  std::array<dx_tag_node_t*, DX_SLOT_COUNT> heads{};
  std::array<std::uint8_t, DX_CHANGE_RECORD_SIZE> pending{};
  bool has_pending = false;
  // True while the callback runs without the lock and may be following list nodes.
  bool walking = false;
  bool stopping = false;
  // Tags destroyed during a walk: the walk may still hold them, so they are freed after it.
  std::vector<dx_tag_t*> retired;
  std::condition_variable wake;
  std::thread notifier;
};

namespace voq::testing::zkdx {
namespace {

// The receiver's thread keeps a plain pointer to this, so it must stay at one address until the
// thread is joined. A byte written to the wake pipe ends the thread's poll.
struct Receiver {
  std::string path;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
};

// The state of the bus in this process, behind one mutex. Functions named with Locked expect the
// caller to hold it. It is not recursive, so callbacks, hooks and thread joins must happen with it
// released.
struct Bus {
  std::mutex mutex;
  std::condition_variable idle;
  std::string root;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  std::set<dx_t*> clients;
  std::unordered_set<dx_tag_t*> tags;
  std::array<std::uint64_t, static_cast<int>(Op::kCount)> calls{};
  std::array<Failure, static_cast<int>(Op::kCount)> failures{};
  // Zero means that the real clock is used.
  std::uint64_t now = 0;
  std::vector<std::uint32_t> lookups;
  std::function<void()> before_read;

  // This process's receiver of other processes' changes, running while it has clients with change
  // callbacks.
  std::unique_ptr<Receiver> receiver;
  int callback_clients = 0;
  // Connections to the receivers of other processes, by socket path (-1: broken, dropped at the
  // next look at the folder).
  std::map<std::string, int> peers;
  std::string peers_folder;
  std::chrono::steady_clock::time_point peers_read{};
};

// Never destroyed: clients that a test leaks must not meet a dead bus at exit.
Bus& TheBus() {
  static Bus* bus = new Bus;
  return *bus;
}

std::string DefaultRootLocked() {
  const char* folder = std::getenv(kRootEnvironmentVariable);
  return folder != nullptr && folder[0] != '\0' ? folder : kDefaultRoot;
}

const std::string& RootLocked(Bus& bus) {
  if (bus.root.empty()) bus.root = DefaultRootLocked();
  return bus.root;
}

// Counts the call and tells whether an injected failure applies to it.
bool Failing(Bus& bus, Op op, int* result = nullptr) {
  // The call is counted even when it is made to fail. After FailNext(op, -5, 2) the next two calls
  // of that operation give -5 and the third runs as usual.
  const int index = static_cast<int>(op);
  ++bus.calls[index];
  Failure& failure = bus.failures[index];
  if (failure.remaining <= 0) return false;
  --failure.remaining;
  if (result != nullptr) *result = failure.result;
  return true;
}

bool LiveClient(Bus& bus, dx_t* client) {
  return client != nullptr && bus.clients.contains(client);
}
bool LiveTag(Bus& bus, dx_tag_t* tag) {
  return tag != nullptr && bus.tags.contains(tag);
}

// Retires the entry in three steps: the flag sends its tags to a new lookup, the unlink takes the
// name away, and the map lets go. Processes that have the file mapped keep their view of it.
void RemoveEntryLocked(Bus& bus, const std::shared_ptr<Entry>& entry) {
  if (!entry || entry->removed) return;
  entry->removed = true;
  ::unlink(entry->path.c_str());
  auto it = bus.entries.find(entry->topic);
  // A newer entry may already stand under the same topic; that one stays.
  if (it != bus.entries.end() && it->second == entry) bus.entries.erase(it);
}

// Maps an entry file of the given total size; the file must already have that size.
bool MapFile(int fd, Entry& entry, std::size_t size) {
  // MAP_SHARED carries writes to the other processes that map the file. The mapping outlives the
  // descriptor, so callers close it right afterwards.
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  entry.map = static_cast<std::uint8_t*>(map);
  entry.map_size = size;
  struct stat status {};
  if (::fstat(fd, &status) == 0) entry.inode = status.st_ino;
  return true;
}

// Makes a new, empty entry file and puts it in the bus's map in place of any earlier entry.
// Returns null, leaving the map as it was, when the path is too long or the file cannot be made or
// mapped.
std::shared_ptr<Entry> CreateEntryLocked(Bus& bus, std::string_view topic, std::uint32_t type, std::uint32_t capacity) {
  auto entry = std::make_shared<Entry>();
  entry->topic = topic;
  entry->path = RootLocked(bus) + "/" + std::string(topic);
  if (entry->path.size() >= kPathLimit) return nullptr;
  std::error_code error;
  // The topic's levels become folders. A failure here needs no check of its own, since the open
  // below then fails.
  std::filesystem::create_directories(std::filesystem::path(entry->path).parent_path(), error);
  // A new file, never the old one cut down: other processes may still have the old one mapped.
  ::unlink(entry->path.c_str());
  const int fd = ::open(entry->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // The file must reach its full size before it is used through the mapping, because touching a
  // page past the end of a file raises SIGBUS. A capacity of 4 makes a file of 44 bytes.
  const std::size_t size = sizeof(EntryHeader) + capacity;
  const bool mapped = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && MapFile(fd, *entry, size);
  ::close(fd);
  if (!mapped) {
    ::unlink(entry->path.c_str());
    return nullptr;
  }
  EntryHeader* header = entry->header();
  header->magic = kMagic;
  header->version = kVersion;
  header->type = type;
  header->capacity = capacity;
  header->size = 0;
  header->timestamp = 0;
  header->sequence = 0;
  auto& slot = bus.entries[std::string(topic)];
  // Tags that still hold the replaced entry find this one at their next access.
  if (slot) slot->removed = true;
  slot = entry;
  return entry;
}

// An entry that this process knows, or one that another process left under the root.
std::shared_ptr<Entry> FindEntryLocked(Bus& bus, std::string_view topic) {
  if (auto it = bus.entries.find(topic); it != bus.entries.end()) return it->second;
  auto entry = std::make_shared<Entry>();
  entry->topic = topic;
  entry->path = RootLocked(bus) + "/" + std::string(topic);
  const int fd = ::open(entry->path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status {};
  EntryHeader header{};
  bool mapped = false;
  // Later code relies on the value fitting the capacity and the capacity fitting the mapping, so
  // both are checked against the real file before it is mapped. A capacity of 100 needs at least
  // 140 bytes.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header.magic == kMagic &&
      header.size <= header.capacity &&
      static_cast<std::uint64_t>(status.st_size) >= sizeof(EntryHeader) + std::uint64_t{header.capacity}) {
    mapped = MapFile(fd, *entry, sizeof(EntryHeader) + header.capacity);
  }
  ::close(fd);
  if (!mapped) return nullptr;
  bus.entries[std::string(topic)] = entry;
  return entry;
}

// The entry a tag reads: a topic that was removed and declared again is found again.
std::shared_ptr<Entry> CurrentEntryLocked(Bus& bus, dx_tag_t* tag) {
  if (tag->entry && !tag->entry->removed) return tag->entry;
  auto entry = FindEntryLocked(bus, tag->topic);
  // A new entry counts from 0 again. If the old one was last read at sequence 1, the first write
  // to the new one is also 1 and would pass for already read.
  if (entry != tag->entry) tag->read_sequence = 0;
  tag->entry = entry;
  return entry;
}

// Enters the tag in the slot list, the client's map and the set of live tags, all under one lock.
// The client must not have a tag for the topic yet, since the map assignment would drop it.
dx_tag_t* AddTagLocked(Bus& bus, dx_t* client, std::string_view topic, std::shared_ptr<Entry> entry, bool provider) {
  auto tag = std::make_unique<dx_tag_t>();
  tag->owner = client;
  tag->topic = topic;
  tag->entry = std::move(entry);
  tag->provider = provider;
  tag->slot = Slot(topic);
  // New nodes go in front and a node never changes once linked, so a walk that is reading the
  // list on the notifier thread sees a consistent (older) list.
  tag->node = new dx_tag_node_t{tag.get(), client->heads[tag->slot]};
  client->heads[tag->slot] = tag->node;
  client->tags[std::string(topic)] = tag.get();
  bus.tags.insert(tag.get());
  return tag.release();
}

void FreeTagLocked(dx_t* client, dx_tag_t* tag) {
  // Walks the links rather than the nodes, so that removing the first node needs no special case.
  dx_tag_node_t** link = &client->heads[tag->slot];
  while (*link != nullptr && *link != tag->node) link = &(*link)->next;
  if (*link == tag->node) *link = tag->node->next;
  delete tag->node;
  delete tag;
}

// Takes the tag out of the map and the live set at once, so later calls refuse it. During a walk
// its node stays linked and its memory is kept until the callback has returned.
void DestroyTagLocked(Bus& bus, dx_t* client, dx_tag_t* tag) {
  client->tags.erase(tag->topic);
  bus.tags.erase(tag);
  if (tag->provider) RemoveEntryLocked(bus, tag->entry);
  if (client->walking) {
    client->retired.push_back(tag);
  } else {
    FreeTagLocked(client, tag);
  }
}

// Marks the topic's slot in each client that has a callback and a matching subscription, and wakes
// its notifier. The callback itself runs later, on that thread and without the lock.
void SignalChangeLocked(Bus& bus, const std::shared_ptr<Entry>& entry) {
  for (dx_t* client : bus.clients) {
    if (client->callback == nullptr || client->stopping) continue;
    bool subscribed = false;
    for (const auto& pattern : client->subscriptions) {
      if (Matches(pattern, entry->topic)) {
        subscribed = true;
        break;
      }
    }
    if (!subscribed) continue;
    dx_tag_t* tag = nullptr;
    if (auto it = client->tags.find(entry->topic); it != client->tags.end()) {
      tag = it->second;
    } else {
      // The callback is told of slots only, so a subscriber without a tag for the topic gets a
      // consumer tag that it can find in the slot's list.
      tag = AddTagLocked(bus, client, entry->topic, entry, false);
    }
    // Byte 0 is left for the record kind, and each slot has one bit after it: slot 10 sets bit 2
    // of byte 2. Several changes in one slot before delivery merge into one bit.
    client->pending[1 + tag->slot / 8] |= static_cast<std::uint8_t>(1u << (tag->slot % 8));
    client->has_pending = true;
    client->wake.notify_one();
  }
}

// The caller has checked that the size fits the capacity. The sequence rises even for equal bytes,
// so publishing the same value again counts as a change.
void WriteValueLocked(Entry& entry, const void* data, std::uint32_t size, std::uint64_t timestamp) {
  EntryHeader* header = entry.header();
  if (size > 0) std::memcpy(entry.data(), data, size);
  header->size = size;
  header->timestamp = timestamp;
  ++header->sequence;
}

// The thread of a client with a callback. Each round takes the pending slots, calls back without
// the lock, then frees the tags that were destroyed meanwhile.
void RunNotifier(dx_t* client) {
  Bus& bus = TheBus();
  std::unique_lock lock(bus.mutex);
  for (;;) {
    client->wake.wait(lock, [client] { return client->stopping || (client->has_pending && client->notify); });
    // Changes that are still pending when the client stops are not delivered.
    if (client->stopping) break;
    // The record is a copy and pending is cleared before the call, so a change that arrives during
    // the callback starts another round instead of being lost.
    std::array<std::uint8_t, DX_CHANGE_RECORD_SIZE> record = client->pending;
    record[0] = DX_CHANGE_RECORD_KIND_TAGS;
    client->pending.fill(0);
    client->has_pending = false;
    client->walking = true;
    const dx_change_callback_t callback = client->callback;
    void* user_data = client->user_data;
    // The callback calls back into the bus, for instance to look up and read tags, and those
    // functions take this mutex.
    lock.unlock();
    callback(client, record.data(), user_data);
    lock.lock();
    client->walking = false;
    // Only now does no walk hold these nodes any more.
    for (dx_tag_t* tag : client->retired) FreeTagLocked(client, tag);
    client->retired.clear();
    bus.idle.notify_all();
  }
  client->walking = false;
  bus.idle.notify_all();
}

std::string NotifyFolderLocked(Bus& bus) {
  return RootLocked(bus) + "/" + kNotifyFolder;
}

// The address is zeroed first and the path must be shorter than the field, so a terminating zero
// remains behind it.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

void WidenBuffer(int fd, int option, int forced) {
  // Forcing needs privileges (the tests run as root); otherwise the system's limit applies.
  if (::setsockopt(fd, SOL_SOCKET, forced, &kNotifyBuffer, sizeof kNotifyBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, option, &kNotifyBuffer, sizeof kNotifyBuffer);
  }
}

// Whether a change of the topic concerns a client of this process.
bool WantedLocked(Bus& bus, std::string_view topic) {
  // The same test as in SignalChangeLocked, made early so that a topic nobody here subscribed to
  // is neither opened nor mapped.
  for (dx_t* client : bus.clients) {
    if (client->callback == nullptr || client->stopping) continue;
    for (const auto& pattern : client->subscriptions) {
      if (Matches(pattern, topic)) return true;
    }
  }
  return false;
}

// A change that another process made: the entry is read from the shared file like any other.
void RemoteChange(const std::string& topic) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  // A notice comes from another process and is checked like a topic given to the C calls. The
  // search for a zero byte is needed because c_str would hide what follows it.
  if (topic.find('\0') != std::string::npos || !ValidTopic(topic.c_str()) || !WantedLocked(bus, topic)) return;
  std::shared_ptr<Entry> entry;
  if (auto it = bus.entries.find(topic); it != bus.entries.end()) {
    entry = it->second;
    struct stat status {};
    // The path now leads to another file than the mapped one, or to none. With inode 7 mapped and
    // inode 9 on disk, reads would go on showing the old value.
    if (::stat(entry->path.c_str(), &status) != 0 || status.st_ino != entry->inode) {
      // Declared afresh over there: the old mapping shows the old file.
      entry->removed = true;
      bus.entries.erase(it);
      entry = nullptr;
    }
  }
  if (!entry) entry = FindEntryLocked(bus, topic);
  if (entry) SignalChangeLocked(bus, entry);
}

// The thread that turns notices from other processes into signals here. It waits on the stop pipe,
// the listener and one connection for each sender, and takes the bus's lock only within
// RemoteChange.
void RunReceiver(Receiver* receiver) {
  // Positions 0 and 1 stay fixed for the pipe and the listener; accepted connections follow from 2
  // on.
  std::vector<pollfd> fds = {{receiver->wake[0], POLLIN, 0}, {receiver->listener, POLLIN, 0}};
  std::vector<char> message(kPathLimit);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int connection = ::accept4(receiver->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (connection >= 0) {
        WidenBuffer(connection, SO_RCVBUF, SO_RCVBUFFORCE);
        fds.push_back({connection, POLLIN, 0});
      }
    }
    for (std::size_t n = 2; n < fds.size();) {
      // A hang-up with data still queued does not close the connection yet: the notices are read
      // first, and the final receive of 0 bytes closes it.
      bool closed = (fds[n].revents & (POLLHUP | POLLERR)) != 0 && (fds[n].revents & POLLIN) == 0;
      if (fds[n].revents & POLLIN) {
        for (;;) {
          // SOCK_SEQPACKET keeps message boundaries, so each receive yields one whole topic and
          // needs no framing.
          const ssize_t size = ::recv(fds[n].fd, message.data(), message.size() - 1, MSG_DONTWAIT);
          if (size > 0) {
            RemoteChange(std::string(message.data(), static_cast<std::size_t>(size)));
            continue;
          }
          if (size == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
          if (size < 0 && errno == EINTR) continue;
          break;
        }
      }
      if (closed) {
        ::close(fds[n].fd);
        // The next connection moves into this position, so n stays as it is.
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(n));
      } else {
        fds[n].revents = 0;
        ++n;
      }
    }
  }
  for (std::size_t n = 2; n < fds.size(); ++n) ::close(fds[n].fd);
}

// Starts receiving other processes' changes; without a usable socket changes stay in-process.
void StartReceiverLocked(Bus& bus) {
  static std::atomic<std::uint64_t> counter{0};
  auto receiver = std::make_unique<Receiver>();
  const std::string folder = NotifyFolderLocked(bus);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The process id tells processes apart and the counter tells successive receivers of one process
  // apart, as in "1234.1" and "1234.2".
  const std::string name = std::to_string(::getpid()) + "." + std::to_string(++counter);
  receiver->path = folder + "/" + name;
  // The socket listens under a hidden name first and only then takes its real one: a peer that
  // found it bound but not yet listening would take it for a dead process's and remove it.
  const std::string hidden = folder + "/." + name;
  sockaddr_un address{};
  // Each early return leaves bus.receiver empty; clients then still get the changes made in their
  // own process.
  if (!FillAddress(hidden, address)) return;
  receiver->listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (receiver->listener < 0) return;
  ::unlink(hidden.c_str());
  if (::bind(receiver->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(receiver->listener, 64) != 0 || ::rename(hidden.c_str(), receiver->path.c_str()) != 0 ||
      ::pipe2(receiver->wake, O_CLOEXEC) != 0) {
    ::close(receiver->listener);
    ::unlink(hidden.c_str());
    ::unlink(receiver->path.c_str());
    return;
  }
  receiver->thread = std::thread(RunReceiver, receiver.get());
  bus.receiver = std::move(receiver);
}

// Ends a receiver that the bus no longer holds; called without the bus's lock, which its thread
// takes.
void StopReceiver(std::unique_ptr<Receiver> receiver) {
  if (!receiver) return;
  ::unlink(receiver->path.c_str());
  // The byte only makes the pipe readable; the thread ends on that without reading it.
  const char stop = 1;
  while (::write(receiver->wake[1], &stop, 1) < 0 && errno == EINTR) {
  }
  // The thread uses these descriptors until it ends, so they are closed only after the join.
  receiver->thread.join();
  ::close(receiver->listener);
  ::close(receiver->wake[0]);
  ::close(receiver->wake[1]);
}

// Brings the connections in line with the sockets in the notify folder: it closes those whose
// socket is gone, forgets broken ones and connects to new ones. A change of root drops them all
// first.
void RefreshPeersLocked(Bus& bus) {
  const std::string folder = NotifyFolderLocked(bus);
  if (folder != bus.peers_folder) {
    for (auto& [path, fd] : bus.peers) {
      if (fd >= 0) ::close(fd);
    }
    bus.peers.clear();
    bus.peers_folder = folder;
  }
  bus.peers_read = std::chrono::steady_clock::now();
  std::set<std::string> present;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* item = ::readdir(dir)) {
      // Skips the folder's own dot entries and the sockets that do not listen yet.
      if (item->d_name[0] == '.') continue;
      present.insert(folder + "/" + item->d_name);
    }
    ::closedir(dir);
  }
  for (auto it = bus.peers.begin(); it != bus.peers.end();) {
    if (it->second < 0 || !present.contains(it->first)) {
      if (it->second >= 0) ::close(it->second);
      it = bus.peers.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& path : present) {
    // This process's own clients were already signalled directly, so its own receiver is left out.
    if (bus.peers.contains(path) || (bus.receiver && bus.receiver->path == path)) continue;
    sockaddr_un address{};
    if (!FillAddress(path, address)) continue;
    // Neither the connect nor a later send may wait, because the bus's lock is held.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Nobody listens: its process ended without removing the socket.
      if (errno == ECONNREFUSED) ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    WidenBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE);
    bus.peers[path] = fd;
  }
}

// Tells the other processes that a topic changed. A process that is too far behind misses the
// notice (its subscribers see the topic's next change); one that went away is dropped.
void BroadcastLocked(Bus& bus, std::string_view topic) {
  // Reading the folder for each publish would be slow, so it happens at most about every 100 ms. A
  // process that has just begun to listen can miss the changes made until the next look.
  if (NotifyFolderLocked(bus) != bus.peers_folder || std::chrono::steady_clock::now() - bus.peers_read > kPeerRefresh) {
    RefreshPeersLocked(bus);
  }
  for (auto& [path, fd] : bus.peers) {
    if (fd < 0) continue;
    // A full buffer costs only this notice and keeps the connection; other errors end it.
    if (::send(fd, topic.data(), topic.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
      ::close(fd);
      fd = -1;
    }
  }
}

}  // namespace

void SetRoot(std::string folder) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  // Affects entries opened or made from now on; those already in the map keep their old path.
  bus.root = std::move(folder);
}

std::string Root() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  return RootLocked(bus);
}

// Takes the bus's lock through Root, so it must not be called with that lock held.
std::string EntryPath(std::string_view topic) {
  return Root() + "/" + std::string(topic);
}

// Deletes the files of the entries this process knows and clears counters, injected failures,
// clock, log and hook. Clients, their tags and their subscriptions remain.
void Reset() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  while (!bus.entries.empty()) {
    // A copy, not a reference: RemoveEntryLocked erases the map's element and still uses the
    // entry.
    auto entry = bus.entries.begin()->second;
    RemoveEntryLocked(bus, entry);
  }
  bus.calls.fill(0);
  bus.failures.fill(Failure{});
  bus.now = 0;
  bus.lookups.clear();
  bus.before_read = nullptr;
}

// Drops what this process knows but leaves the files, so the next access opens them from disk as a
// newly started process would.
void ForgetEntries() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  for (auto& [topic, entry] : bus.entries) entry->removed = true;
  bus.entries.clear();
}

void FailNext(Op op, int result, int times) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  bus.failures[static_cast<int>(op)] = Failure{result, times};
}

void ClearFailures() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  bus.failures.fill(Failure{});
}

std::uint64_t CallCount(Op op) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  return bus.calls[static_cast<int>(op)];
}

// Zero goes back to the real clock.
void SetNow(std::uint64_t microseconds) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  bus.now = microseconds;
}

std::uint32_t SlotOf(std::string_view topic) {
  return Slot(topic);
}

std::vector<std::uint32_t> LookupLog() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  return bus.lookups;
}

void ClearLookupLog() {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  bus.lookups.clear();
}

// Writes a value without a client and without the checks on type and size that a publish makes,
// then notifies subscribers in the same way.
int InjectEntry(std::string_view topic, std::uint32_t type, std::span<const std::uint8_t> bytes,
                std::uint64_t timestamp) {
  const std::string name(topic);
  if (!ValidTopic(name.c_str()) || bytes.size() > UINT32_MAX - sizeof(EntryHeader)) return -1;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  auto entry = FindEntryLocked(bus, name);
  // An entry that is too small is replaced, not enlarged, since others may have it mapped. For 10
  // bytes the new capacity is 4000, for 5000 bytes it is 5000.
  if (!entry || entry->header()->capacity < size) {
    entry = CreateEntryLocked(bus, name, type, std::max(size, kVariableCapacity));
    if (!entry) return -1;
  }
  // An existing entry takes the given type, where dx_pub_topic_instant would refuse a different
  // one.
  entry->header()->type = type;
  WriteValueLocked(*entry, bytes.data(), size, timestamp);
  SignalChangeLocked(bus, entry);
  BroadcastLocked(bus, name);
  return 0;
}

void BeforeNextRead(std::function<void()> hook) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  bus.before_read = std::move(hook);
}

// Blocks until no callback runs and no deliverable change is pending in this process. Within a
// callback it would wait for itself, and a notice still on its way from another process is not
// seen.
void WaitIdle() {
  Bus& bus = TheBus();
  std::unique_lock lock(bus.mutex);
  bus.idle.wait(lock, [&bus] {
    for (dx_t* client : bus.clients) {
      // Changes of a client with notify off do not count, as nothing would deliver them and the
      // wait would not end.
      if (client->walking || (client->has_pending && client->notify && client->callback != nullptr)) return false;
    }
    return true;
  });
}

}  // namespace voq::testing::zkdx

using namespace voq::testing::zkdx;  // NOLINT: the C entry points below are the library's surface

extern "C" {

dx_t* dx_new(const char* name, dx_change_callback_t callback) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kNew)) return nullptr;
  auto client = std::make_unique<dx_t>();
  if (name != nullptr) client->name = name;
  client->callback = callback;
  dx_t* raw = client.get();
  if (callback != nullptr) {
    // The thread needs the lock held here, so it begins its loop only after the client is
    // registered.
    client->notifier = std::thread(RunNotifier, raw);
    // Only the step from no callback client to the first starts the receiver; dx_destroy stops it
    // with the last one.
    if (bus.callback_clients++ == 0 && !bus.receiver) StartReceiverLocked(bus);
  }
  bus.clients.insert(raw);
  return client.release();
}

int dx_set_user_data(dx_t* client, void* user_data) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kSetUserData, &result)) return result;
  if (!LiveClient(bus, client)) return -1;
  client->user_data = user_data;
  return 0;
}

int dx_set_new_tag_notify(dx_t* client, bool enable) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kSetNewTagNotify, &result)) return result;
  if (!LiveClient(bus, client)) return -1;
  client->notify = enable;
  // Changes that gathered while notify was off are delivered now.
  client->wake.notify_one();
  return 0;
}

int dx_sub_topic(dx_t* client, const char* topic) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kSubTopic, &result)) return result;
  if (!LiveClient(bus, client) || topic == nullptr || topic[0] == '\0') return -1;
  // Unlike the topic of a tag, a pattern may hold "+" levels; only empty levels are refused.
  for (std::string_view level : Levels(topic)) {
    if (level.empty()) return -1;
  }
  for (const auto& pattern : client->subscriptions) {
    // A repeated subscription is kept once, so a single dx_unsub_topic ends it.
    if (pattern == topic) return 0;
  }
  client->subscriptions.emplace_back(topic);
  return 0;
}

// Removes the pattern with exactly this text and returns -1 when there is none. Tags made for it
// earlier stay.
int dx_unsub_topic(dx_t* client, const char* topic) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kUnsubTopic, &result)) return result;
  if (!LiveClient(bus, client) || topic == nullptr) return -1;
  auto& subscriptions = client->subscriptions;
  for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it) {
    if (*it == topic) {
      subscriptions.erase(it);
      return 0;
    }
  }
  return -1;
}

int dx_tags_destroy(dx_t* client) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kTagsDestroy, &result)) return result;
  if (!LiveClient(bus, client)) return -1;
  while (!client->tags.empty()) DestroyTagLocked(bus, client, client->tags.begin()->second);
  return 0;
}

// Works in two stages: under the lock the client is unregistered and told to stop, then its
// threads are joined without the lock, which they need to finish. Tags and client are freed after
// that, when no callback can use them.
int dx_destroy(dx_t* client) {
  Bus& bus = TheBus();
  std::unique_ptr<Receiver> receiver;
  {
    std::lock_guard lock(bus.mutex);
    int result = 0;
    if (Failing(bus, Op::kDestroy, &result)) return result;
    if (!LiveClient(bus, client)) return -1;
    // The notifier cannot wait for itself; a callback must not end its own client.
    if (client->notifier.joinable() && client->notifier.get_id() == std::this_thread::get_id()) return -1;
    bus.clients.erase(client);
    client->stopping = true;
    client->wake.notify_one();
    // The last client with a callback takes the receiver out of the bus under the lock, so that it
    // can be stopped outside it.
    if (client->callback != nullptr && --bus.callback_clients == 0) receiver = std::move(bus.receiver);
  }
  StopReceiver(std::move(receiver));
  if (client->notifier.joinable()) client->notifier.join();
  std::lock_guard lock(bus.mutex);
  while (!client->tags.empty()) DestroyTagLocked(bus, client, client->tags.begin()->second);
  for (dx_tag_t* tag : client->retired) FreeTagLocked(client, tag);
  delete client;
  bus.idle.notify_all();
  return 0;
}

void dx_dump_dict(dx_t* client) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kDumpDict) || !LiveClient(bus, client)) return;
  for (const auto& [topic, tag] : client->tags) {
    auto entry = CurrentEntryLocked(bus, tag);
    std::printf("%s type=%u size=%u %s\n", topic.c_str(), entry ? entry->header()->type : 0,
                entry ? entry->header()->size : 0, tag->provider ? "provider" : "consumer");
  }
  std::fflush(stdout);
}

uint64_t dx_get_timestamp_us(void) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  // There is no error to return, so an injected failure is used up without effect.
  Failing(bus, Op::kGetTimestampUs);
  if (bus.now != 0) return bus.now;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

dx_tag_t* dx_get_tag(dx_t* client, const char* topic) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kGetTag) || !LiveClient(bus, client) || topic == nullptr) return nullptr;
  auto it = client->tags.find(std::string_view(topic));
  return it != client->tags.end() ? it->second : nullptr;
}

dx_tag_t* dx_tag_consumer_new(dx_t* client, const char* topic) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kTagConsumerNew) || !LiveClient(bus, client) || !ValidTopic(topic)) return nullptr;
  // The client has one tag for each topic, so a repeated call returns the existing one, even a
  // provider tag.
  if (auto it = client->tags.find(std::string_view(topic)); it != client->tags.end()) return it->second;
  auto entry = FindEntryLocked(bus, topic);
  // A consumer cannot precede its topic: an entry must be known here or lie under the root.
  if (!entry) return nullptr;
  return AddTagLocked(bus, client, topic, std::move(entry), false);
}

dx_tag_t* dx_tag_provider_new(dx_t* client, const char* topic, uint32_t type, uint32_t capacity, int /*mode*/) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kTagProviderNew) || !LiveClient(bus, client) || !ValidTopic(topic)) return nullptr;
  if (type > kMaxType || capacity == 0) return nullptr;
  // The types below 11 have a fixed size that must fit: type 4 needs a capacity of at least 8.
  if (type < 11 && capacity < FixedSize(type)) return nullptr;
  // A consumer tag for the topic stands in the way too, including one that a change made for a
  // subscription.
  if (client->tags.contains(std::string_view(topic))) return nullptr;
  auto entry = FindEntryLocked(bus, topic);
  // A matching entry is kept with its value: an entry with capacity 4000 also serves a declaration
  // of 100.
  if (!entry || entry->header()->type != type || entry->header()->capacity < capacity) {
    // A declaration with another type or a larger capacity starts the topic afresh.
    if (entry) RemoveEntryLocked(bus, entry);
    entry = CreateEntryLocked(bus, topic, type, capacity);
    if (!entry) return nullptr;
  }
  return AddTagLocked(bus, client, topic, std::move(entry), true);
}

int dx_tag_destroy(dx_t* client, dx_tag_t* tag) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kTagDestroy, &result)) return result;
  if (!LiveClient(bus, client) || !LiveTag(bus, tag) || tag->owner != client) return -1;
  DestroyTagLocked(bus, client, tag);
  return 0;
}

int dx_tag_get_value_info(dx_tag_t* tag, uint32_t* type, uint32_t* size, void* /*reserved*/) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kTagGetValueInfo, &result)) return result;
  if (!LiveTag(bus, tag) || type == nullptr) return -1;
  auto entry = CurrentEntryLocked(bus, tag);
  if (!entry) return -1;
  *type = entry->header()->type;
  if (size != nullptr) *size = entry->header()->size;
  return 0;
}

const char* dx_tag_get_topic(dx_tag_t* tag) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kTagGetTopic) || !LiveTag(bus, tag)) return nullptr;
  // The text belongs to the tag and is valid only as long as the tag.
  return tag->topic.c_str();
}

// Reports a value that this tag has not read yet. It stays true until a read succeeds, and
// providers are not told of their own topic.
bool dx_tag_need_read(dx_tag_t* tag) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (Failing(bus, Op::kTagNeedRead) || !LiveTag(bus, tag) || tag->provider) return false;
  auto entry = CurrentEntryLocked(bus, tag);
  return entry && entry->header()->size > 0 && entry->header()->sequence != tag->read_sequence;
}

int dx_tag_read_with_source_params(dx_tag_t* tag, void* buffer, uint32_t length, int32_t* status, uint64_t* timestamp) {
  Bus& bus = TheBus();
  std::function<void()> hook;
  {
    std::lock_guard lock(bus.mutex);
    // The swap empties the hook, so it runs for one read only. It runs without the lock and may
    // thus publish or destroy tags; the tag is checked afterwards.
    hook.swap(bus.before_read);
  }
  if (hook) hook();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (status != nullptr) *status = 0;
  if (Failing(bus, Op::kTagRead, &result)) return result;
  if (!LiveTag(bus, tag)) return -1;
  auto entry = CurrentEntryLocked(bus, tag);
  if (!entry) return -1;
  const EntryHeader* header = entry->header();
  // The status stays 0, which tells this case from a completed read.
  if (header->size == 0) return 0;  // nothing published yet
  // A buffer that is too small gets nothing, and the value remains unread for the next attempt.
  if (buffer == nullptr || header->size > length) return -1;
  std::memcpy(buffer, entry->data(), header->size);
  tag->read_sequence = header->sequence;
  if (timestamp != nullptr) *timestamp = header->timestamp;
  if (status != nullptr) *status = DX_READ_STATUS_OK;
  return static_cast<int>(header->size);
}

// Publishes without a tag and creates the topic when it does not exist. The value is written
// before anyone is told, so a subscriber that reacts at once reads the new one.
int dx_pub_topic_instant(dx_t* client, const char* topic, const void* data, int32_t size, uint32_t type,
                         uint64_t timestamp) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kPubTopicInstant, &result)) return result;
  if (!LiveClient(bus, client) || !ValidTopic(topic) || type > kMaxType) return -1;
  if (size < 0 || (size > 0 && data == nullptr)) return -1;
  const auto bytes = static_cast<std::uint32_t>(size);
  const std::uint32_t fixed = FixedSize(type);
  if (fixed != 0 && bytes != fixed) return -1;
  auto entry = FindEntryLocked(bus, topic);
  if (!entry) {
    // A fixed type gets exactly its size. A variable one of 10 bytes gets 4000, so a later value
    // of 4001 bytes is refused with -3.
    entry = CreateEntryLocked(bus, topic, type, fixed != 0 ? fixed : std::max(bytes, kVariableCapacity));
    if (!entry) return -1;
  }
  if (entry->header()->type != type) return -2;
  if (bytes > entry->header()->capacity) return -3;
  WriteValueLocked(*entry, data, bytes, timestamp);
  SignalChangeLocked(bus, entry);
  BroadcastLocked(bus, topic);
  return 0;
}

uint32_t dx_get_value_size(uint32_t type, uint32_t max) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  int result = 0;
  if (Failing(bus, Op::kGetValueSize, &result)) return static_cast<std::uint32_t>(result);
  if (type > kMaxType) return 0;
  const std::uint32_t fixed = FixedSize(type);
  // Type 4 with a maximum of 6 gives 6, with 100 it gives 8; type 11 gives the maximum itself.
  return fixed != 0 ? std::min(fixed, max) : max;
}

dx_tag_node_t* dx_lookup_head(dx_t* client, uint32_t slot) {
  Bus& bus = TheBus();
  std::lock_guard lock(bus.mutex);
  // Logged before the checks, so failing lookups and slots out of range are recorded too.
  if (bus.lookups.size() < kLookupLogLimit) bus.lookups.push_back(slot);
  if (Failing(bus, Op::kLookupHead) || !LiveClient(bus, client) || slot >= DX_SLOT_COUNT) return nullptr;
  return client->heads[slot];
}

// Lists the files under the root, so topics of other processes appear as well. The caller gets a
// list of its own to release with dx_free_list_all_topics.
dx_topic_node_t* dx_list_all_topics(void) {
  Bus& bus = TheBus();
  std::string root;
  {
    std::lock_guard lock(bus.mutex);
    if (Failing(bus, Op::kListAllTopics)) return nullptr;
    // Only the root is read under the lock. The walk through the folders can take long, and the
    // clean-up below calls a function that takes the lock.
    root = RootLocked(bus);
  }
  std::vector<std::string> topics;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // Folders are levels and the sockets of the notify folder are not regular files, so neither is
    // listed.
    if (it->is_regular_file(error)) {
      topics.push_back(std::filesystem::relative(it->path(), root, error).generic_string());
    }
  }
  std::sort(topics.begin(), topics.end());
  dx_topic_node_t* head = nullptr;
  // Each node goes in front of the list, so going backwards leaves the topics in ascending order.
  for (auto it = topics.rbegin(); it != topics.rend(); ++it) {
    auto* node = static_cast<dx_topic_node_t*>(std::malloc(sizeof(dx_topic_node_t)));
    char* text = strdup(it->c_str());
    if (node == nullptr || text == nullptr) {
      std::free(node);
      std::free(text);
      dx_free_list_all_topics(head);
      return nullptr;
    }
    node->topic = text;
    node->next = head;
    head = node;
  }
  return head;
}

void dx_free_list_all_topics(dx_topic_node_t* list) {
  {
    Bus& bus = TheBus();
    std::lock_guard lock(bus.mutex);
    // The lock covers only the count; an injected failure is used up, and the list is freed all
    // the same.
    Failing(bus, Op::kFreeListAllTopics);
  }
  while (list != nullptr) {
    dx_topic_node_t* next = list->next;
    std::free(list->topic);
    std::free(list);
    list = next;
  }
}

}  // extern "C"
