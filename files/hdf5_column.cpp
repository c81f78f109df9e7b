#include "files/hdf5_column.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "files/writer.h"

namespace korvat::files {

// Chunks go to the file as the memory holds them: the file's types are
// little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {
// Chunks between two choices of the planes left to matching: choosing
// deflates a chunk once per plane, a few per cent of the work at this rate.
constexpr hsize_t kChooseEvery = 128;
}  // namespace

Column::Column(hid_t file, const char* name, hid_t fileType, hid_t memType, hsize_t cols,
               hsize_t chunkRows, ChunkPool* pool, unsigned hdf5Level, std::size_t chunks,
               const std::string& path)
    : path_(path),
      pool_(pool),
      cols_(cols),
      rank_(cols == 0 ? 1 : 2),
      chunkRows_(chunkRows),
      rowBytes_(H5Tget_size(memType) * (cols == 0 ? 1 : cols)),
      rowsIn_(std::max<std::size_t>(chunks, 1)) {
    const hsize_t dims[2] = {0, cols};
    const hsize_t maxdims[2] = {H5S_UNLIMITED, cols};
    const hsize_t chunk[2] = {chunkRows, cols};
    const H5Handle space(H5Screate_simple(rank_, dims, maxdims));
    const H5Handle dcpl(H5Pcreate(H5P_DATASET_CREATE));
    bool ok = space && dcpl && H5Pset_chunk(dcpl.Get(), rank_, chunk) >= 0;
    if (ok && pool != nullptr)
        ok = H5Pset_shuffle(dcpl.Get()) >= 0 && H5Pset_deflate(dcpl.Get(), hdf5Level) >= 0;
    if (ok)
        d_ = H5Handle(
            H5Dcreate2(file, name, fileType, space.Get(), H5P_DEFAULT, dcpl.Get(), H5P_DEFAULT));
    if (!d_) throw WriteFailed("cannot write " + path + " (HDF5 could not create " + name + ")");
    const std::size_t bytes = rowBytes_ * chunkRows;
    if (pool != nullptr) choice_ = std::make_unique<PlaneChoice>();
    for (std::size_t i = 0; i < rowsIn_.size(); ++i) {
        auto c = std::make_unique<Chunk>();
        c->raw.resize(bytes);
        c->elementSize = H5Tget_size(memType);
        if (pool != nullptr) c->packed.resize(pool->Bound(bytes));
        c->choice = choice_.get();
        chunks_.push_back(std::move(c));
    }
}

Column::~Column() = default;

void Column::Append(hsize_t n, const void* data) {
    const auto* from = static_cast<const unsigned char*>(data);
    while (n > 0) {
        Chunk& c = Filling();
        const hsize_t take = std::min(n, chunkRows_ - fill_);
        std::memcpy(c.raw.data() + fill_ * rowBytes_, from, take * rowBytes_);
        from += take * rowBytes_;
        fill_ += take;
        rows_ += take;
        n -= take;
        if (fill_ == chunkRows_) Seal();
    }
    StoreDone(false);
}

Chunk& Column::Filling() {
    // Every buffer handed over: the oldest is stored first.
    if (!filling_ && sealed_ == chunks_.size()) {
        if (pool_ != nullptr) pool_->Wait(*chunks_[head_]);
        StoreDone(false);
    }
    filling_ = true;
    return *chunks_[(head_ + sealed_) % chunks_.size()];
}

void Column::Seal() {
    const std::size_t slot = (head_ + sealed_) % chunks_.size();
    rowsIn_[slot] = fill_;
    // The planes left to matching, chosen on the first chunk and again now
    // and then, as the signals change.
    chunks_[slot]->choose = sealedAll_ % kChooseEvery == 0;
    ++sealedAll_;
    ++sealed_;
    filling_ = false;
    fill_ = 0;
    if (pool_ != nullptr) pool_->Submit(chunks_[slot].get());
}

void Column::StoreDone(bool wait) {
    while (sealed_ > 0) {
        Chunk& c = *chunks_[head_];
        if (pool_ != nullptr) {
            if (wait) pool_->Wait(c);
            if (!c.done.load(std::memory_order_acquire)) return;
        }
        Store(c, stored_, rowsIn_[head_]);
        head_ = (head_ + 1) % chunks_.size();
        --sealed_;
    }
}

void Column::Store(Chunk& c, hsize_t index, hsize_t rows) {
    const hsize_t extent[2] = {index * chunkRows_ + rows, cols_};
    const hsize_t offset[2] = {index * chunkRows_, 0};
    const void* bytes = pool_ != nullptr ? c.packed.data() : c.raw.data();
    const std::size_t size = pool_ != nullptr ? c.packedBytes : c.raw.size();
    // A stream that did not fit its bound cannot happen; refuse to store it all the same.
    if (size == 0 || H5Dset_extent(d_.Get(), extent) < 0 ||
        H5Dwrite_chunk(d_.Get(), H5P_DEFAULT, 0, offset, size, bytes) < 0)
        throw WriteFailed("cannot write " + path_ + " (HDF5 write failed)");
    ++stored_;
}

bool Column::Close() {
    if (!d_) return true;
    try {
        if (fill_ > 0) {
            // The last chunk is whole, padded with zeros past the last row.
            Chunk& c = *chunks_[(head_ + sealed_) % chunks_.size()];
            std::memset(c.raw.data() + fill_ * rowBytes_, 0, (chunkRows_ - fill_) * rowBytes_);
            Seal();
        }
        StoreDone(true);
    } catch (const WriteFailed&) {
        d_.Close();
        return false;
    }
    return d_.Close();
}

}  // namespace korvat::files
