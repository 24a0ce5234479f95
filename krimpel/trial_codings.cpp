// The libjpeg codings of the --progressive search: the memory destination,
// the error manager of a trial, the sequential candidate and the header coded
// by libjpeg, the gathering of the coefficient blocks, and the lossy path's
// staged encoding and read-back. Every recovery point of the search is here.
//
// libjpeg reports a fatal error by longjmp to the setjmp of the call that
// made it: every frame between that setjmp and the library call holds only
// trivially destructible objects (the jump runs no destructor), and no
// automatic variable assigned after the setjmp is read once the jump has come
// back (its value is indeterminate then); after a jump a function reads only
// its parameters and the records they point to.
#include "trial_codings.h"

#include <csetjmp>
#include <cstdlib>
#include <type_traits>

#include <jerror.h>

static_assert(std::is_standard_layout_v<TrialErrors>);

namespace {

Staging& staging_of(j_compress_ptr cinfo) { return *reinterpret_cast<Staging*>(cinfo->dest); }

extern "C" void init_staging(j_compress_ptr cinfo) {
  Staging& staging = staging_of(cinfo);
  free_staging(staging);
  staging.capacity = 1 << 16;
  staging.data = static_cast<JOCTET*>(std::malloc(staging.capacity));
  if (!staging.data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  staging.pub.next_output_byte = staging.data;
  staging.pub.free_in_buffer = staging.capacity;
}

extern "C" boolean empty_staging(j_compress_ptr cinfo) {
  Staging& staging = staging_of(cinfo);
  const size_t grown = staging.capacity * 2;
  auto* data = static_cast<JOCTET*>(std::realloc(staging.data, grown));
  if (!data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
  staging.data = data;
  staging.pub.next_output_byte = data + staging.capacity;
  staging.pub.free_in_buffer = grown - staging.capacity;
  staging.capacity = grown;
  return TRUE;
}

extern "C" void term_staging(j_compress_ptr cinfo) {
  Staging& staging = staging_of(cinfo);
  staging.used = staging.capacity - staging.pub.free_in_buffer;
}

void use_staging(j_compress_ptr cinfo, Staging* staging) {
  staging->pub.init_destination = init_staging;
  staging->pub.empty_output_buffer = empty_staging;
  staging->pub.term_destination = term_staging;
  cinfo->dest = &staging->pub;
}

extern "C" void trial_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TrialErrors*>(cinfo->err)->jump_buffer, 1);
}
extern "C" void trial_output_message(j_common_ptr) {}

void use_trial_errors(j_common_ptr cinfo, TrialErrors* errors) {
  cinfo->err = jpeg_std_error(&errors->std_mgr);
  errors->std_mgr.error_exit = trial_error_exit;
  errors->std_mgr.output_message = trial_output_message;
}

}  // namespace

void free_staging(Staging& staging) {
  std::free(staging.data);
  staging.data = nullptr;
  staging.capacity = 0;
  staging.used = 0;
}

void code_with_library(j_decompress_ptr const source, jvirt_barray_ptr* const arrays,
                       j_decompress_ptr const marker_source, const Settings* const settings,
                       bool const header_only, LibraryCoding* const coding) {
  coding->ok = false;
  use_trial_errors(reinterpret_cast<j_common_ptr>(&coding->cinfo), &coding->errors);
  if (setjmp(coding->errors.jump_buffer)) {
    jpeg_destroy_compress(&coding->cinfo);
    free_staging(coding->output);
    return;
  }
  jpeg_create_compress(&coding->cinfo);
  use_staging(&coding->cinfo, &coding->output);
  jpeg_copy_critical_parameters(source, &coding->cinfo);
  // After the copy, which resets every parameter. The header's source keeps
  // nothing of its scans, so it codes them in one pass with the standard
  // tables (a second pass would gather the statistics of optimized ones).
  coding->cinfo.optimize_coding = header_only ? FALSE : TRUE;
  jpeg_scan_info dc_scans[MAX_COMPONENTS];
  if (header_only) {
    for (int c = 0; c < source->num_components; ++c) {
      dc_scans[c] = jpeg_scan_info{};
      dc_scans[c].comps_in_scan = 1;
      dc_scans[c].component_index[0] = c;
    }
    coding->cinfo.scan_info = dc_scans;
    coding->cinfo.num_scans = source->num_components;
  }
  jpeg_write_coefficients(&coding->cinfo, arrays);
  for (int c = 0; c < coding->cinfo.num_components; ++c) {
    coding->dc_table[c] = coding->cinfo.comp_info[c].dc_tbl_no;
    coding->ac_table[c] = coding->cinfo.comp_info[c].ac_tbl_no;
  }
  copy_kept_markers(*settings, marker_source, &coding->cinfo);
  jpeg_finish_compress(&coding->cinfo);
  jpeg_destroy_compress(&coding->cinfo);
  coding->ok = true;
}

long block_rows(j_decompress_ptr dinfo) {
  long rows = 0;
  for (int c = 0; c < dinfo->num_components; ++c) rows += dinfo->comp_info[c].height_in_blocks;
  return rows;
}

// The arrays are whole in memory (libjpeg-turbo has no backing store, and the
// decompressor may use all the memory it needs), so the pointers stay valid
// until the decompressor lets go of them.
bool gather_blocks(j_decompress_ptr const dinfo, jvirt_barray_ptr* const arrays,
                   BlockView* const view, JBLOCKROW* const storage) {
  TrialErrors errors;
  jpeg_error_mgr* const caller_errors = dinfo->err;
  use_trial_errors(reinterpret_cast<j_common_ptr>(dinfo), &errors);
  if (setjmp(errors.jump_buffer)) {
    dinfo->err = caller_errors;
    return false;
  }
  JBLOCKROW* rows = storage;
  view->components = dinfo->num_components;
  for (int c = 0; c < dinfo->num_components; ++c) {
    const jpeg_component_info& info = dinfo->comp_info[c];
    ComponentBlocks& comp = view->comp[c];
    comp.rows = rows;
    comp.width = static_cast<int>(info.width_in_blocks);
    comp.height = static_cast<int>(info.height_in_blocks);
    comp.h = info.h_samp_factor;
    comp.v = info.v_samp_factor;
    comp.id = info.component_id;
    for (int y = 0; y < comp.height; ++y)
      rows[y] = dinfo->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(dinfo), arrays[c],
                                               static_cast<JDIMENSION>(y), 1, FALSE)[0];
    rows += comp.height;
  }
  dinfo->err = caller_errors;
  int max_h = 1, max_v = 1;
  for (int c = 0; c < view->components; ++c) {
    if (view->comp[c].h > max_h) max_h = view->comp[c].h;
    if (view->comp[c].v > max_v) max_v = view->comp[c].v;
  }
  view->mcus_per_row = static_cast<int>((dinfo->image_width + 8 * max_h - 1) / (8 * max_h));
  view->mcu_rows = static_cast<int>((dinfo->image_height + 8 * max_v - 1) / (8 * max_v));
  return true;
}

bool encode_staged(const Settings& settings, j_decompress_ptr dinfo, const RowBuffers& rows,
                   StagedCodec* const codec) {
  use_trial_errors(reinterpret_cast<j_common_ptr>(&codec->cinfo), &codec->errors);
  if (setjmp(codec->errors.jump_buffer)) {
    jpeg_destroy_compress(&codec->cinfo);
    free_staging(codec->staging);
    return false;
  }
  jpeg_create_compress(&codec->cinfo);
  use_staging(&codec->cinfo, &codec->staging);
  write_rows(settings, dinfo, rows, &codec->cinfo);
  jpeg_finish_compress(&codec->cinfo);
  jpeg_destroy_compress(&codec->cinfo);
  return true;
}

jvirt_barray_ptr* read_staged(StagedCodec* const codec) {
  use_trial_errors(reinterpret_cast<j_common_ptr>(&codec->dinfo), &codec->errors);
  if (setjmp(codec->errors.jump_buffer)) {
    jpeg_destroy_decompress(&codec->dinfo);
    return nullptr;
  }
  jpeg_create_decompress(&codec->dinfo);
  jpeg_mem_src(&codec->dinfo, codec->staging.data, static_cast<unsigned long>(codec->staging.used));
  jpeg_read_header(&codec->dinfo, TRUE);
  return jpeg_read_coefficients(&codec->dinfo);
}

void end_staged_read(StagedCodec* const codec) { jpeg_destroy_decompress(&codec->dinfo); }

void raise_write_error(Codecs& codecs) { ERREXIT(&codecs.compressor, JERR_FILE_WRITE); }
