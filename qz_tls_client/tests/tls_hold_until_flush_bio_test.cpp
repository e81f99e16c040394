#include "tls/hold_until_flush_bio.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "support/socket_pair.hpp"

namespace qz {
namespace {

// The BIO's capacity for held records.
constexpr std::size_t capacity = 64 * 1024;

// `size` bytes that differ from every other record's, so that a record out of place shows.
std::string record(std::size_t index, std::size_t size) {
  std::string r(size, '\0');
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>('A' + (index * 7 + i / 97) % 58);
  return r;
}

int write(BIO* bio, std::string_view data) { return BIO_write(bio, data.data(), static_cast<int>(data.size())); }
bool retries_write(BIO* bio) { return BIO_should_retry(bio) && BIO_should_write(bio); }
std::size_t held(BIO* bio) { return BIO_wpending(bio); }

struct Fixture {
  test::SocketPair sockets;
  BioPtr bio = HoldUntilFlushBio::make(sockets.near());

  // Writes `records` (none when empty), which the BIO holds.
  void hold(const std::string& records) {
    if (records.empty()) return;
    EXPECT_EQ(write(bio.get(), records), static_cast<int>(records.size()));
    EXPECT_EQ(held(bio.get()), records.size());
  }
};

TEST(TlsHoldUntilFlushBio, HoldsRecordsUntilAFlush) {
  Fixture f;
  ASSERT_TRUE(f.bio);
  std::string expected;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string r = record(i, 300);
    EXPECT_EQ(write(f.bio.get(), r), 300);
    expected += r;
  }
  EXPECT_EQ(f.sockets.take(), "");
  EXPECT_EQ(held(f.bio.get()), expected.size());
  EXPECT_EQ(BIO_flush(f.bio.get()), 1);
  EXPECT_EQ(held(f.bio.get()), 0u);
  EXPECT_TRUE(f.sockets.take() == expected);
}

// OpenSSL writes a record at a time and, after a retry, the same record again. However the socket
// takes the held records, in parts while the BIO holds more, the peer receives every record once,
// in the order written.
TEST(TlsHoldUntilFlushBio, KeepsTheRecordsInOrderAcrossAFullSocket) {
  struct Case {
    const char* name;
    std::size_t record_size;
  };
  const Case cases[] = {
      {"small records", 1000},
      {"records that do not divide the capacity", 5003},
      // The largest TLS record on the wire: 2^14 bytes of data and 256 of expansion (RFC 8446
      // section 5.2) behind a 5-byte header.
      {"the largest records", 16384 + 256 + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string expected;
    std::string received;
    int retries = 0;
    std::size_t taken_while_holding = 0;  // records accepted after a partial send
    for (std::size_t i = 0; expected.size() < 6 * capacity; ++i) {
      const std::string r = record(i, c.record_size);
      const bool full_hold = held(f.bio.get()) + r.size() > capacity;
      int written;
      // Each retry follows a read of all that arrived, so each one moves records on.
      for (int tries = 0; (written = write(f.bio.get(), r)) < 0; ++tries) {
        ASSERT_TRUE(retries_write(f.bio.get()));
        ASSERT_LT(tries, 100);
        ++retries;
        received += f.sockets.take();
      }
      ASSERT_EQ(written, static_cast<int>(r.size()));
      // The write that met a full hold sent part of it and kept the rest, with the new record behind.
      if (full_hold && held(f.bio.get()) > r.size()) ++taken_while_holding;
      expected += r;
    }
    for (int tries = 0; BIO_flush(f.bio.get()) != 1; ++tries) {
      ASSERT_TRUE(retries_write(f.bio.get()));
      ASSERT_LT(tries, 100);
      received += f.sockets.take();
    }
    received += f.sockets.take();
    EXPECT_GT(retries, 0);
    EXPECT_GT(taken_while_holding, 0u);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
  }
}

// At the end of a connection the held records go to the socket as far as it takes them, without
// waiting and without OpenSSL.
TEST(TlsHoldUntilFlushBio, SendsTheHeldRecordsAtTheEnd) {
  struct Case {
    const char* name;
    std::size_t held;
    bool all_sent;
  };
  const Case cases[] = {
      {"nothing held", 0, true},
      {"the socket takes all", 2000, true},
      {"more than the socket takes", 60000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string records = record(1, c.held);
    f.hold(records);
    HoldUntilFlushBio::send_held(f.bio.get());
    const std::string received = f.sockets.take();
    EXPECT_EQ(received.size() == records.size(), c.all_sent) << received.size();
    if (c.held > 0) {
      EXPECT_GT(received.size(), 0u);
    }
    EXPECT_TRUE(received == records.substr(0, received.size()));
    EXPECT_EQ(received.size() + held(f.bio.get()), records.size());
  }
}

// A write as large as the BIO's capacity goes straight to the socket once nothing is held before
// it; held records go first.
TEST(TlsHoldUntilFlushBio, SendsAWriteLargerThanItsCapacityStraightThrough) {
  struct Case {
    const char* name;
    std::size_t held_before;
    bool socket_full;
  };
  const Case cases[] = {
      {"nothing held", 0, false},
      {"records held before it", 1000, false},
      {"nothing held, the socket full", 0, true},
      {"records held before it, the socket full", 1000, true},
  };
  const std::string large = record(9, capacity + 4000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string before = record(2, c.held_before);
    f.hold(before);
    const std::size_t filler = c.socket_full ? f.sockets.fill() : 0;
    const int written = write(f.bio.get(), large);
    if (c.socket_full) {
      EXPECT_EQ(written, -1);
      EXPECT_TRUE(retries_write(f.bio.get()));
      EXPECT_EQ(held(f.bio.get()), before.size());
      EXPECT_EQ(f.sockets.take().size(), filler);
      continue;
    }
    // The socket takes part of it: OpenSSL sends the rest with its next write (a partial write).
    ASSERT_GT(written, 0);
    EXPECT_LT(static_cast<std::size_t>(written), large.size());
    EXPECT_EQ(held(f.bio.get()), 0u);
    EXPECT_TRUE(f.sockets.take() == before + large.substr(0, static_cast<std::size_t>(written)));
  }
}

// Once sealed (the close_notify written), what OpenSSL writes is reported written and dropped;
// what was held before still goes.
TEST(TlsHoldUntilFlushBio, DropsWritesOnceSealed) {
  Fixture f;
  const std::string alert = record(3, 24);
  ASSERT_EQ(write(f.bio.get(), alert), 24);
  HoldUntilFlushBio::seal(f.bio.get());
  for (const std::size_t size : {std::size_t{30}, capacity + 10}) {
    const std::string after = record(4, size);
    EXPECT_EQ(write(f.bio.get(), after), static_cast<int>(size));
  }
  EXPECT_EQ(held(f.bio.get()), alert.size());
  EXPECT_EQ(BIO_flush(f.bio.get()), 1);
  EXPECT_TRUE(f.sockets.take() == alert);
}

TEST(TlsHoldUntilFlushBio, RefusesReadsWhenAsked) {
  Fixture f;
  ASSERT_EQ(::send(f.sockets.far(), "abc", 3, 0), 3);
  char buffer[8];
  ASSERT_EQ(BIO_read(f.bio.get(), buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  HoldUntilFlushBio::refuse_reads(f.bio.get());
  // The byte still waits on the socket, and the BIO reports an empty one.
  EXPECT_EQ(BIO_read(f.bio.get(), buffer, sizeof buffer), -1);
  EXPECT_TRUE(BIO_should_retry(f.bio.get()) && BIO_should_read(f.bio.get()));
  int waiting = 0;
  ASSERT_EQ(::ioctl(f.sockets.near(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 1);
  // Writes go on.
  EXPECT_EQ(write(f.bio.get(), "x"), 1);
  EXPECT_EQ(BIO_flush(f.bio.get()), 1);
  EXPECT_EQ(f.sockets.take(), "x");

  // A BIO of another kind is left alone.
  BioPtr memory(BIO_new(BIO_s_mem()));
  ASSERT_EQ(write(memory.get(), "xyz"), 3);
  HoldUntilFlushBio::refuse_reads(memory.get());
  EXPECT_EQ(BIO_read(memory.get(), buffer, sizeof buffer), 3);
}

// A peer that has gone is an EPIPE error of this connection, not a SIGPIPE for the process, whether
// the records leave at a flush or because the next one does not fit.
TEST(TlsHoldUntilFlushBio, FailsWithEpipeWhenThePeerHasGone) {
  struct Case {
    const char* name;
    std::size_t held;
    std::size_t next;  // 0: a flush
  };
  const Case cases[] = {
      {"at a flush", 500, 0},
      {"a record that does not fit", capacity - 100, 1000},
      {"a write larger than the capacity", 0, capacity + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.hold(record(5, c.held));
    f.sockets.close_far();
    errno = 0;
    const int result = c.next == 0 ? BIO_flush(f.bio.get()) : write(f.bio.get(), record(6, c.next));
    const int saved_errno = errno;
    EXPECT_LE(result, 0);
    EXPECT_FALSE(BIO_should_retry(f.bio.get()));
    EXPECT_EQ(saved_errno, EPIPE);
  }
}

}  // namespace
}  // namespace qz
