// The pictures a file carries after its primary image and names in an index (a gain map,
// an MPF preview, a depth map): each optimized losslessly on codec objects of its own, the
// way the primary is (optimized Huffman tables, a progressive layout with --progressive
// when that is smaller), every one of its segments kept byte for byte. Never recompressed:
// a gain map's values are data, not a picture to requantize. A picture that fails to
// decode, loses data or does not shrink is left to the caller to carry as it is.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "krimpel.h"

namespace {

// Everything one picture's work holds, on the heap and outside the frame that arms the
// recovery points, so that its parts may be read after a jump.
struct EmbeddedWork {
  Settings settings;
  Codecs codecs;
  DecodeState decode;
  KeptMarkers markers;
  ResultLine line;  // collects the codec messages, which no line shows
  CodecClient client;
  bool had_jfif = false;   // the picture's own JFIF header
  char* result = nullptr;  // the optimized picture, from open_memstream
  size_t result_size = 0;
  FILE* stream = nullptr;
};

// The recovery points' frame: trivially destructible objects only, and nothing assigned
// after a setjmp is read after the jump. True when `work.result` holds the optimized
// picture whole.
bool optimize_in_memory(EmbeddedWork& work, CodecPool* pool, const JOCTET* data, size_t size) {
  Codecs& codecs = work.codecs;
  j_decompress_ptr dinfo = &codecs.decompressor;
  j_compress_ptr cinfo = &codecs.compressor;
  if (setjmp(codecs.decompressor_errors.jump_buffer)) return false;
  if (setjmp(codecs.compressor_errors.jump_buffer)) return false;
  // Made here, where a refusal of the library (no memory) comes back to the recovery
  // points instead of ending the process past the claimed temporary file.
  jpeg_create_decompress(dinfo);
  jpeg_create_compress(cinfo);
  bound_codecs(codecs, work.decode.scans);
  save_kept_markers(work.settings, dinfo, work.markers);
  jpeg_mem_src(dinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(dinfo, TRUE);
  work.had_jfif = dinfo->saw_JFIF_marker;
  check_image_memory(dinfo, false);
  check_coded_size(dinfo, static_cast<long>(size), false, false);
  jvirt_barray_ptr* coef_arrays = jpeg_read_coefficients(dinfo);
  // Less than the picture held, or bytes of its range the decoder never reached.
  if (work.decode.lost_data_warning != 0 || !is_fully_refined(dinfo)) return false;
  jpeg_stdio_dest(cinfo, work.stream);
  if (!write_progressive(work.settings, codecs, coef_arrays, work.stream, pool)) {
    jpeg_copy_critical_parameters(dinfo, cinfo);
    cinfo->optimize_coding = TRUE;  // after the copy, which resets every parameter
    // The picture's own header segments only: none of the library's is added.
    cinfo->write_JFIF_header = dinfo->saw_JFIF_marker;
    cinfo->write_Adobe_marker = dinfo->saw_Adobe_marker;
    jpeg_write_coefficients(cinfo, coef_arrays);
    copy_kept_markers(work.settings, dinfo, cinfo);
    jpeg_finish_compress(cinfo);
  }
  jpeg_finish_decompress(dinfo);
  if (work.decode.lost_data_warning != 0 || dinfo->src->bytes_in_buffer != 0) return false;
  return std::fflush(work.stream) == 0;
}

// The progressive search writes the library's JFIF header for every picture that may have
// one; a picture that had none gets none.
void drop_library_jfif(char* result, size_t* size) {
  const auto* b = reinterpret_cast<const unsigned char*>(result);
  constexpr char jfif[] = "JFIF";  // with its terminating zero
  if (*size < 4 + 2 + sizeof jfif || b[2] != 0xFF || b[3] != JPEG_APP0 ||
      std::memcmp(b + 6, jfif, sizeof jfif) != 0)
    return;
  const size_t segment = 2 + (static_cast<size_t>(b[4]) << 8 | b[5]);
  if (2 + segment > *size) return;
  std::memmove(result + 2, result + 2 + segment, *size - 2 - segment);
  *size -= segment;
}

}  // namespace

long long optimize_embedded(const Settings& settings, CodecPool* pool, const JOCTET* data,
                            size_t size, FILE* output) {
  auto* work = new (std::nothrow) EmbeddedWork();
  if (!work) return -1;
  // Every segment kept, whatever the file's own keep options; lossless only.
  work->settings = settings;
  Settings& own = work->settings;
  own.keep_comments = own.keep_exif = own.keep_iptc = 1;
  own.keep_icc = own.keep_xmp = own.keep_multi = own.keep_others = 1;
  own.keep_orientation = 0;
  own.max_quality = -1;
  own.verbosity = 0;
  work->line.json = true;
  work->client = CodecClient{&work->settings, &work->decode, &work->markers, &work->line};
  Codecs& codecs = work->codecs;
  codecs.decompressor.err = jpeg_std_error(&codecs.decompressor_errors.std_mgr);
  install_codec_hooks(codecs.decompressor_errors);
  codecs.compressor.err = jpeg_std_error(&codecs.compressor_errors.std_mgr);
  install_codec_hooks(codecs.compressor_errors);
  // Creation keeps `err` and `client_data`.
  codecs.decompressor.client_data = &work->client;
  codecs.compressor.client_data = &work->client;
  work->stream = open_memstream(&work->result, &work->result_size);
  const bool optimized = work->stream && optimize_in_memory(*work, pool, data, size);
  // Both harmless on an object whose creation failed or never came.
  destroy_codec_objects(codecs);
  const bool closed = work->stream && std::fclose(work->stream) == 0;
  if (optimized && closed && !work->had_jfif) drop_library_jfif(work->result, &work->result_size);
  long long written = -1;
  if (optimized && closed && work->result_size < size) {
    if (std::fwrite(work->result, 1, work->result_size, output) != work->result_size) {
      std::free(work->result);
      delete work;
      return -2;
    }
    written = static_cast<long long>(work->result_size);
  }
  std::free(work->result);
  delete work;
  return written;
}
