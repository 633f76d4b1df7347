#include "platform/sql/wal_buffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

namespace qelvar::sql {
namespace {

// Beyond this the buffer is written out even inside a write.
constexpr size_t kFlushAt = size_t{4} << 20;
constexpr int kFrameHeader = 24;
// The default VFS writes at most 128 KiB less a byte in one call (it masks
// the length to 17 bits), so the buffer goes out in pieces below that.
constexpr size_t kMaxWrite = 0x1f000;

// One open file of this VFS: ours first (SQLite sees it), the default VFS's
// own file right behind it. A connection uses its files from one thread at a
// time, so neither needs a lock.
struct File {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  // A WAL file: its database file; a database file: its WAL, while open.
  File* peer = nullptr;
  bool wal = false;
  std::string buf;  // WAL: appends not yet written, from offset `at`
  sqlite3_int64 at = 0;
  bool commit_frame = false;  // WAL: the last header buffered is a commit's
};

constexpr size_t RealOffset() { return (sizeof(File) + 15) & ~size_t{15}; }

sqlite3_vfs* Base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int Flush(File* f) {
  if (f == nullptr || f->buf.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->buf.size() && rc == SQLITE_OK;) {
    const size_t n = std::min(kMaxWrite, f->buf.size() - done);
    rc = f->real->pMethods->xWrite(f->real, f->buf.data() + done, static_cast<int>(n),
                                   f->at + static_cast<sqlite3_int64>(done));
    done += n;
  }
  f->buf.clear();
  return rc;
}

// The WAL of a database file, written out before SQLite goes on.
int FlushWal(sqlite3_file* db) { return Flush(Of(db)->peer); }

int Close(sqlite3_file* pf) {
  File* f = Of(pf);
  int rc = Flush(f);
  if (f->peer != nullptr) f->peer->peer = nullptr;
  const int closed = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~File();
  return rc != SQLITE_OK ? rc : closed;
}

int Read(sqlite3_file* pf, void* out, int n, sqlite3_int64 off) {
  File* f = Of(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int Write(sqlite3_file* pf, const void* data, int n, sqlite3_int64 off) {
  File* f = Of(pf);
  if (!f->wal) return f->real->pMethods->xWrite(f->real, data, n, off);
  // An append goes on the buffer; anything else (a frame written again in
  // the same transaction) writes the buffer out first and then starts anew.
  if (!f->buf.empty() && off != f->at + static_cast<sqlite3_int64>(f->buf.size())) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (f->buf.empty()) f->at = off;
  // Reserved at the first write, so a connection that only reads never maps it.
  if (f->buf.capacity() < kFlushAt) f->buf.reserve(kFlushAt + 8192);
  f->buf.append(static_cast<const char*>(data), static_cast<size_t>(n));
  // A frame is a 24-byte header, then its page. A commit's last frame has
  // the database size in header bytes 4 to 7: once its page is in, the
  // buffer is written, so a failed write fails the commit as it would have
  // without the buffer, before SQLite makes the frames visible.
  const bool commit_header = n == kFrameHeader && std::memcmp(static_cast<const char*>(data) + 4, "\0\0\0\0", 4) != 0;
  if (f->commit_frame && n != kFrameHeader) {
    f->commit_frame = false;
    return Flush(f);
  }
  f->commit_frame = commit_header;
  return f->buf.size() >= kFlushAt ? Flush(f) : SQLITE_OK;
}

int Truncate(sqlite3_file* pf, sqlite3_int64 size) {
  File* f = Of(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* pf, int flags) {
  File* f = Of(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* pf, sqlite3_int64* size) {
  File* f = Of(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* pf, int level) { return Of(pf)->real->pMethods->xLock(Of(pf)->real, level); }
int Unlock(sqlite3_file* pf, int level) { return Of(pf)->real->pMethods->xUnlock(Of(pf)->real, level); }
int CheckReservedLock(sqlite3_file* pf, int* out) {
  return Of(pf)->real->pMethods->xCheckReservedLock(Of(pf)->real, out);
}

int FileControl(sqlite3_file* pf, int op, void* arg) {
  File* f = Of(pf);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* pf) { return Of(pf)->real->pMethods->xSectorSize(Of(pf)->real); }
int DeviceCharacteristics(sqlite3_file* pf) { return Of(pf)->real->pMethods->xDeviceCharacteristics(Of(pf)->real); }

// Shared memory belongs to the database file; these publish or guard what
// the WAL holds, so its buffer is written out first.
int ShmMap(sqlite3_file* pf, int region, int size, int extend, void volatile** out) {
  return Of(pf)->real->pMethods->xShmMap(Of(pf)->real, region, size, extend, out);
}
int ShmLock(sqlite3_file* pf, int offset, int n, int flags) {
  if (int rc = FlushWal(pf); rc != SQLITE_OK) return rc;
  return Of(pf)->real->pMethods->xShmLock(Of(pf)->real, offset, n, flags);
}
void ShmBarrier(sqlite3_file* pf) {
  // A failed write shows up again at the WAL's next sync, read or close;
  // the barrier itself cannot fail.
  (void)FlushWal(pf);
  Of(pf)->real->pMethods->xShmBarrier(Of(pf)->real);
}
int ShmUnmap(sqlite3_file* pf, int del) { return Of(pf)->real->pMethods->xShmUnmap(Of(pf)->real, del); }
int Fetch(sqlite3_file* pf, sqlite3_int64 off, int n, void** out) {
  return Of(pf)->real->pMethods->xFetch(Of(pf)->real, off, n, out);
}
int Unfetch(sqlite3_file* pf, sqlite3_int64 off, void* p) {
  return Of(pf)->real->pMethods->xUnfetch(Of(pf)->real, off, p);
}

const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* pf, int flags, int* out_flags) {
  File* f = new (pf) File();
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(pf) + RealOffset());
  std::memset(f->real, 0, static_cast<size_t>(Base(vfs)->szOsFile));
  const int rc = Base(vfs)->xOpen(Base(vfs), name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~File();
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods == &kMethods && f->real->pMethods->iVersion >= 2) {
      f->wal = true;
      f->peer = Of(db);
      Of(db)->peer = f;
    }
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The rest of the VFS is the default one's.
int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) { return Base(vfs)->xDelete(Base(vfs), name, sync_dir); }
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Base(vfs)->xAccess(Base(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return Base(vfs)->xFullPathname(Base(vfs), name, n, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Base(vfs)->xDlOpen(Base(vfs), name); }
void DlError(sqlite3_vfs* vfs, int n, char* out) { Base(vfs)->xDlError(Base(vfs), n, out); }
void (*DlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) { return Base(vfs)->xDlSym(Base(vfs), h, sym); }
void DlClose(sqlite3_vfs* vfs, void* h) { Base(vfs)->xDlClose(Base(vfs), h); }
int Randomness(sqlite3_vfs* vfs, int n, char* out) { return Base(vfs)->xRandomness(Base(vfs), n, out); }
int Sleep(sqlite3_vfs* vfs, int us) { return Base(vfs)->xSleep(Base(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return Base(vfs)->xCurrentTime(Base(vfs), out); }
int GetLastError(sqlite3_vfs* vfs, int n, char* out) { return Base(vfs)->xGetLastError(Base(vfs), n, out); }
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) { return Base(vfs)->xCurrentTimeInt64(Base(vfs), out); }

constexpr const char* kName = "qelvar-walbuffer";

sqlite3_vfs* Register() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 2) return nullptr;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(RealOffset()) + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = kName;
  vfs.pAppData = base;
  vfs.xOpen = Open;
  vfs.xDelete = Delete;
  vfs.xAccess = Access;
  vfs.xFullPathname = FullPathname;
  vfs.xDlOpen = DlOpen;
  vfs.xDlError = DlError;
  vfs.xDlSym = DlSym;
  vfs.xDlClose = DlClose;
  vfs.xRandomness = Randomness;
  vfs.xSleep = Sleep;
  vfs.xCurrentTime = CurrentTime;
  vfs.xGetLastError = GetLastError;
  vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* WalBufferVfs() {
  static sqlite3_vfs* vfs = Register();
  return vfs != nullptr ? kName : nullptr;
}

}  // namespace qelvar::sql
