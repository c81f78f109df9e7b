// An extendible dataset of rows x cols (cols 0: one column, rank 1) written
// a whole chunk at a time with H5Dwrite_chunk: rows are gathered into chunk
// buffers made up front, compressed ones go to the pool and are stored in
// order once done; the last chunk is padded and the extent stops at the
// last row. The dataset names HDF5's standard shuffle and deflate filters,
// so any reader decompresses it.
#pragma once

#include <hdf5.h>

#include <string>
#include <vector>

#include "files/chunk_pool.h"
#include "files/hdf5_handle.h"

namespace korvat::files {

class Column {
  public:
    Column() = default;
    // pool null: stored as they are. hdf5Level: the deflate level the
    // dataset names (with pool only). chunks: buffers of its own, at least 1.
    Column(hid_t file, const char* name, hid_t fileType, hid_t memType, hsize_t cols,
           hsize_t chunkRows, ChunkPool* pool, unsigned hdf5Level, std::size_t chunks,
           const std::string& path);
    Column(Column&&) = default;
    Column& operator=(Column&&) = default;
    ~Column();

    hid_t Get() const { return d_.Get(); }

    // n rows of the memory type; throws WriteFailed.
    void Append(hsize_t n, const void* data);
    // Stores what is left and closes the dataset; false when HDF5 failed.
    bool Close();

  private:
    Chunk& Filling();
    void Seal();
    void StoreDone(bool wait);
    void Store(Chunk& c, hsize_t index, hsize_t rows);

    H5Handle d_;
    std::string path_;
    ChunkPool* pool_ = nullptr;
    hsize_t cols_ = 0;
    int rank_ = 1;
    hsize_t chunkRows_ = 0;
    std::size_t rowBytes_ = 0;
    std::vector<std::unique_ptr<Chunk>> chunks_;  // a ring
    std::unique_ptr<PlaneChoice> choice_;         // with a pool
    std::vector<hsize_t> rowsIn_;                 // each chunk's rows in extent
    std::size_t head_ = 0;                        // oldest sealed, not stored
    std::size_t sealed_ = 0;                      // sealed, not stored
    bool filling_ = false;
    hsize_t fill_ = 0;       // rows in the chunk being filled
    hsize_t rows_ = 0;       // rows appended
    hsize_t stored_ = 0;     // chunks stored
    hsize_t sealedAll_ = 0;  // chunks handed over
};

}  // namespace korvat::files
