/*
 * TPM event logs as firmware keeps them, built byte by byte for the fake
 * TPM protocols: TPM 1.2 entries, crypto-agile entries with the header
 * entry that describes their digests, and the final-events table. All
 * little-endian; entries follow each other with no padding.
 */
#ifndef ZORUN_TESTS_FAKEFW_EVENT_LOG_H
#define ZORUN_TESTS_FAKEFW_EVENT_LOG_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fakefw {

using Bytes = std::vector<uint8_t>;

struct Algorithm {
  uint16_t id;
  uint16_t digest_size;
};
struct Digest {
  uint16_t algorithm;
  Bytes bytes;
};

/* A TPM 1.2 entry: PCR, type, 20-byte SHA-1 digest, size, data. */
Bytes tcg_pcr_event(uint32_t pcr, uint32_t type, const Bytes &sha1, const Bytes &data);
/* The header entry of a crypto-agile log ("Spec ID Event03"), naming the
 * algorithms of every later entry. */
Bytes spec_id_event(const std::vector<Algorithm> &algorithms);
/* A crypto-agile entry: PCR, type, digest count, digests, size, data. */
Bytes tcg_pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Digest> &digests,
                     const Bytes &data);

void put_u16(Bytes &b, uint16_t v);
void put_u32(Bytes &b, uint32_t v);
void put_u64(Bytes &b, uint64_t v);

/* A log in memory of its own. Addresses hold until the next append. */
class EventLog {
 public:
  void append(const Bytes &entry);
  uint64_t start() const;
  uint64_t last_entry() const; /* 0 when there is no entry */
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const Bytes &bytes() const { return bytes_; }
  Bytes &bytes() { return bytes_; }

 private:
  Bytes bytes_;
  std::vector<size_t> offsets_;
};

/* EFI_TCG2_FINAL_EVENTS_TABLE (and EFI_CC_FINAL_EVENTS_TABLE): version,
 * number of events, then the entries. The number is the count of entries
 * appended unless a test sets another. */
class FinalEvents {
 public:
  explicit FinalEvents(uint64_t version = 1) : version_(version) {}
  void append(const Bytes &entry);
  void set_number_of_events(uint64_t n) { number_ = n; }
  void *table(); /* valid until the next change */
  uint32_t events_size() const { return static_cast<uint32_t>(events_.size()); }

 private:
  uint64_t version_;
  uint64_t number_ = 0;
  Bytes events_;
  std::vector<uint64_t> storage_; /* 8-byte aligned, as firmware places it */
};

}  // namespace fakefw

#endif
