/* TPM event logs for the fake TPM protocols. */
#include "event_log.h"

#include <cstring>

namespace fakefw {

namespace {

// Serialises TPM event records into byte vectors and keeps them in two containers. The put
// functions write the integers that the entry builders are made of; a finished entry is then
// appended to an EventLog, which remembers where each one begins, or to a FinalEvents, which puts
// its header in front only when table is called.
constexpr uint32_t sha1_size = 20;
constexpr uint32_t ev_no_action = 3;
constexpr char spec_id_signature[16] = "Spec ID Event03";

}  // namespace

void put_u16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes &b, uint32_t v) {
  put_u16(b, static_cast<uint16_t>(v));
  put_u16(b, static_cast<uint16_t>(v >> 16));
}

void put_u64(Bytes &b, uint64_t v) {
  put_u32(b, static_cast<uint32_t>(v));
  put_u32(b, static_cast<uint32_t>(v >> 32));
}

Bytes tcg_pcr_event(uint32_t pcr, uint32_t type, const Bytes &sha1, const Bytes &data) {
  Bytes b;
  put_u32(b, pcr);
  put_u32(b, type);
  Bytes digest = sha1;
  // Pads a short digest with zeros or cuts a long one, so the size field lands at offset 28
  // whatever was passed.
  digest.resize(sha1_size);
  b.insert(b.end(), digest.begin(), digest.end());
  put_u32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes spec_id_event(const std::vector<Algorithm> &algorithms) {
  // sizeof takes in the terminating NUL, which makes up the signature's full 16 bytes.
  Bytes data(spec_id_signature, spec_id_signature + sizeof spec_id_signature);
  put_u32(data, 0);  // platform class: client
  data.push_back(0); // spec version minor
  data.push_back(2); // major
  data.push_back(0); // errata
  data.push_back(1); // UINTN size: 32 bits
  put_u32(data, static_cast<uint32_t>(algorithms.size()));
  for (const Algorithm &a : algorithms) {
    put_u16(data, a.id);
    put_u16(data, a.digest_size);
  }
  data.push_back(0); // no vendor information
  return tcg_pcr_event(0, ev_no_action, Bytes(sha1_size, 0), data);
}

Bytes tcg_pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Digest> &digests,
                     const Bytes &data) {
  Bytes b;
  put_u32(b, pcr);
  put_u32(b, type);
  put_u32(b, static_cast<uint32_t>(digests.size()));
  for (const Digest &d : digests) {
    // No digest length is written; a reader has to take it from the header entry's list.
    put_u16(b, d.algorithm);
    b.insert(b.end(), d.bytes.begin(), d.bytes.end());
  }
  put_u32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void EventLog::append(const Bytes &entry) {
  // Offsets are kept rather than addresses, because the insert below may move the buffer.
  offsets_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), entry.begin(), entry.end());
}

uint64_t EventLog::start() const {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bytes_.data()));
}

uint64_t EventLog::last_entry() const {
  return offsets_.empty() ? 0 : start() + offsets_.back();
}

void FinalEvents::append(const Bytes &entry) {
  events_.insert(events_.end(), entry.begin(), entry.end());
  number_++;
}

void *FinalEvents::table() {
  Bytes b;
  put_u64(b, version_);
  put_u64(b, number_);
  b.insert(b.end(), events_.begin(), events_.end());
  // Rounds up to whole 8-byte words: 16 header bytes and 50 of events make 66, so 9 words, the
  // last 6 bytes zero.
  storage_.assign((b.size() + 7) / 8, 0);
  std::memcpy(storage_.data(), b.data(), b.size());
  return storage_.data();
}

}  // namespace fakefw
