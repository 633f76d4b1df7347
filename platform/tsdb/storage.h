// platform/tsdb: an embedded, write-only time-series store (on platform/kv).
//
// Points (a series name, ordered text labels, a double, a Unix-nanosecond
// timestamp) fall into fixed partitions by time (24 hours by default). Keys
// lead with the partition number, so a partition past the retention (30 days
// by default) goes with one range delete: at open and once a day after.
// Nothing in the system reads points back; Select exists for tests.
//
// A Storage owns its directory (a second open fails). All methods are safe
// from any thread.
//
// impl: the points of one InsertRows call are stored in blocks, one per
// partition (of at most 4096 points): key = partition (8 bytes, big-endian,
// sign bit flipped) | 8 zero bytes | the block's first timestamp (8 bytes as
// the partition) | sequence (8 bytes, so that equal blocks are all kept);
// value = one record per point, in call order: series id (8 bytes), timestamp
// (8 bytes as the partition), the double's 8 bytes, all big-endian. One entry
// per call keeps the write path cheap. Stores of earlier versions hold one
// entry per point: key = partition | series id | timestamp | sequence, value
// = the double; Select reads both. The series dictionary: key =
// "\xff\xff\xffseries:" + series (metric, then each label name and value,
// every text behind a 4-byte big-endian length, the label count before the
// labels), value = its id (from 1); it sorts after every partition, so the
// retention's range delete leaves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::tsdb {

struct Label {
  std::string name;
  std::string value;
};

struct DataPoint {
  double value = 0;
  int64_t timestamp = 0;  // Unix nanoseconds
};

struct Row {
  std::string metric;
  std::vector<Label> labels;  // the order is part of the series
  DataPoint point;
};

// The points of one Insert call, made in place: each point's series is
// encoded once into one shared buffer, so a point costs no allocation of its
// own (a Wi-Fi report makes dozens). Not safe for concurrent use.
class PointBatch {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;
  // `labels` in their series order.
  void Add(std::string_view metric, Labels labels, double value, int64_t timestamp);
  void Add(const Row& row);
  // Room for `points` points of series keys of about 128 bytes.
  void Reserve(size_t points) {
    entries_.reserve(points);
    series_.reserve(points * 128);
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Keeps the capacity for the next points.
  void clear() {
    entries_.clear();
    series_.clear();
  }

 private:
  friend class Storage;
  struct Entry {
    size_t offset;  // of the series key in series_
    size_t length;
    size_t hash;  // of the series key, as the store's series table takes it
    bool has_metric;
    DataPoint point;
  };
  // The entry of the series key appended to series_ from `offset` on.
  void PushEntry(size_t offset, bool has_metric, DataPoint point);
  std::string series_;
  std::vector<Entry> entries_;
};

struct Options {
  // The name the store goes by in health reports (see kv::OpenStoresHealth).
  std::string name;
  std::chrono::nanoseconds partition_duration = std::chrono::hours(24);
  std::chrono::nanoseconds retention = std::chrono::hours(24 * 30);
  // The time that decides which partitions have expired (tests inject one).
  std::function<core::TimePoint()> clock = core::Now;
};

class Storage {
 public:
  // Opens (creating when missing) the store in `dir` and drops the expired
  // partitions.
  static core::Result<std::unique_ptr<Storage>> Open(const std::string& dir, Options options = {});
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Writes the rows in one call. A row without a metric name refuses the whole
  // call; points in partitions already past the retention are left out.
  core::Status InsertRows(const std::vector<Row>& rows);
  // The same for points made in place.
  core::Status Insert(const PointBatch& points);

  // Removes every partition that ended before now minus the retention, and
  // the series names whose points all lay in them (done once a day too).
  core::Status DropExpiredPartitions();
  // The series names held in memory.
  size_t SeriesCount() const;

  // For tests: the points of the series (metric and exactly these labels, in
  // this order) with start <= timestamp < end, by timestamp.
  core::Result<std::vector<DataPoint>> Select(const std::string& metric, const std::vector<Label>& labels,
                                              int64_t start, int64_t end) const;

  // Closes the store; later inserts fail. A second Close does nothing.
  core::Status Close();

  struct Impl;

 private:
  explicit Storage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::tsdb
