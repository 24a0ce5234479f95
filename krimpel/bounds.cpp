// The work one file may ask for: the scans the decoder reads (counted by a
// progress monitor), the memory of the whole-image buffers, checked against
// what the header announces before anything is decoded, and the image's blocks
// against the bytes of the file. A file over a bound ends like a damaged one,
// through the decompressor's recovery point.
#include <jerror.h>

#include "krimpel.h"

namespace {

// The decompressor's progress monitor. libjpeg calls it before every step of
// input (each row of blocks and each marker segment), so a scan past the bound is
// refused before any of its blocks is decoded. Without a bound, 10,000 empty
// scans in 100 KB made the decoder visit every block of the image 10,000 times.
extern "C" void count_scans(j_common_ptr cinfo) {
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  // The monitor is the first member of the file's count, so it is the whole record.
  auto* count = reinterpret_cast<ScanCount*>(dinfo->progress);
  if (dinfo->input_scan_number == count->counted_scan) return;
  count->counted_scan = dinfo->input_scan_number;
  for (int i = 0; i < dinfo->comps_in_scan; ++i)
    if (++count->component_scans[dinfo->cur_comp_info[i]->component_index] > component_scan_limit)
      ERREXIT1(cinfo, msg_too_many_scans, component_scan_limit);
}

unsigned long long round_up(unsigned long long value, unsigned long long step) {
  return (value + step - 1) / step * step;
}

// A whole-image coefficient array as libjpeg allocates it: the component's blocks,
// rounded up to whole MCUs.
unsigned long long coefficient_bytes(unsigned long long width_in_blocks,
                                     unsigned long long height_in_blocks, int h_samp, int v_samp) {
  return round_up(width_in_blocks, h_samp) * round_up(height_in_blocks, v_samp) * sizeof(JBLOCK);
}

unsigned long long decoder_coefficient_bytes(j_decompress_ptr dinfo) {
  unsigned long long total = 0;
  for (int c = 0; c < dinfo->num_components; ++c) {
    const jpeg_component_info& comp = dinfo->comp_info[c];
    total += coefficient_bytes(comp.width_in_blocks, comp.height_in_blocks, comp.h_samp_factor,
                               comp.v_samp_factor);
  }
  return total;
}

// The coefficient arrays of the lossy output, which optimized Huffman tables need
// whole: the layout jpeg_set_defaults gives the decoded colour space (4:2:0 YCbCr
// for colour, every other space at full resolution).
unsigned long long encoder_coefficient_bytes(j_decompress_ptr dinfo) {
  const unsigned long long width = dinfo->image_width, height = dinfo->image_height;
  if (dinfo->out_color_space == JCS_RGB) {
    const unsigned long long mcu_columns = (width + 15) / 16, mcu_rows = (height + 15) / 16;
    return coefficient_bytes(2 * mcu_columns, 2 * mcu_rows, 2, 2) +
           2 * coefficient_bytes(mcu_columns, mcu_rows, 1, 1);
  }
  return dinfo->out_color_components * coefficient_bytes((width + 7) / 8, (height + 7) / 8, 1, 1);
}

int mebibytes(unsigned long long bytes) {
  return static_cast<int>((bytes + (1ull << 20) - 1) >> 20);
}

}  // namespace

void bound_codecs(Codecs& codecs, ScanCount& scans) {
  scans = ScanCount{};
  scans.monitor.progress_monitor = count_scans;
  jpeg_decompress_struct& decompressor = codecs.decompressor;
  jpeg_compress_struct& compressor = codecs.compressor;
  decompressor.progress = &scans.monitor;
  // libjpeg-turbo honours this for its whole-image arrays only, and fails with
  // "Backing store not supported" past it: a backstop behind check_image_memory,
  // which names the reason. It also overrides a JPEGMEM of the environment.
  decompressor.mem->max_memory_to_use = static_cast<long>(image_memory_limit);
  compressor.mem->max_memory_to_use = static_cast<long>(image_memory_limit);
}

void check_image_memory(j_decompress_ptr dinfo, bool lossy) {
  unsigned long long needed = 0;
  // The lossless path always reads the coefficients whole; the lossy one only when the
  // image comes in several scans, which must all be read before the first row.
  const bool several_scans =
      dinfo->progressive_mode || dinfo->comps_in_scan < dinfo->num_components;
  if (!lossy || several_scans) needed += decoder_coefficient_bytes(dinfo);
  if (lossy) {
    jpeg_calc_output_dimensions(dinfo);
    const unsigned long long rows = dinfo->output_height;
    needed +=
        rows * (static_cast<unsigned long long>(dinfo->output_width) * dinfo->out_color_components +
                sizeof(JSAMPROW));
    needed += encoder_coefficient_bytes(dinfo);
  }
  if (needed > image_memory_limit)
    ERREXIT2(dinfo, msg_image_too_large, mebibytes(needed), mebibytes(image_memory_limit));
}

namespace {

int clamped_int(unsigned long long value) {
  return value > 0x7fffffffull ? 0x7fffffff : static_cast<int>(value);
}

unsigned long long blocks_of(unsigned long long width, unsigned long long height,
                             unsigned long long pixels_per_block) {
  return ((width + pixels_per_block - 1) / pixels_per_block) *
         ((height + pixels_per_block - 1) / pixels_per_block);
}

// The blocks of the image in the file, each component's own (without the padding
// to whole MCUs).
unsigned long long input_blocks(j_decompress_ptr dinfo) {
  unsigned long long blocks = 0;
  for (int c = 0; c < dinfo->num_components; ++c) {
    const jpeg_component_info& comp = dinfo->comp_info[c];
    blocks += static_cast<unsigned long long>(comp.width_in_blocks) * comp.height_in_blocks;
  }
  return blocks;
}

// The same for the lossy output, in the layout encoder_coefficient_bytes assumes.
unsigned long long lossy_result_blocks(j_decompress_ptr dinfo) {
  jpeg_calc_output_dimensions(dinfo);
  const unsigned long long width = dinfo->output_width, height = dinfo->output_height;
  if (dinfo->out_color_space == JCS_RGB)
    return blocks_of(width, height, 8) + 2 * blocks_of(width, height, 16);
  return dinfo->out_color_components * blocks_of(width, height, 8);
}

}  // namespace

// Every scan of a Huffman-coded image codes each block of its components in at least one bit (a
// code is one bit or longer: the DC difference, or the bit of a DC refinement), and a whole image
// has a DC scan of every component: a file of fewer than blocks / 8 bytes lacks most of its image,
// whatever its header claims. Arithmetic coding can code a block in far less (a flat 16000x16000
// grey image in 125 bytes), so such a file may be whole; but every result is Huffman-coded, and
// one with fewer bytes than its own blocks / 8 cannot exist: when the file is smaller than that,
// no result could replace it, and only -f, which takes the result whatever its size, still has it
// decoded.
void check_coded_size(j_decompress_ptr dinfo, long file_size, bool lossy, bool forced) {
  const unsigned long long bits =
      8 * (file_size < 0 ? 0 : static_cast<unsigned long long>(file_size));
  if (!dinfo->arith_code) {
    const unsigned long long blocks = input_blocks(dinfo);
    if (bits < blocks)
      ERREXIT2(dinfo, msg_image_too_short, clamped_int(blocks), clamped_int(bits / 8));
    return;
  }
  if (forced) return;
  const unsigned long long blocks = lossy ? lossy_result_blocks(dinfo) : input_blocks(dinfo);
  if (bits < blocks)
    ERREXIT2(dinfo, msg_result_never_smaller, clamped_int(blocks), clamped_int(bits / 8));
}
