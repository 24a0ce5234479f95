// The layout choice of --progressive over measured scan sizes (see
// scan_layout.h). Each scan of a progressive file carries its own tables, so a
// layout's size is the sum of its scans' sizes, and the components and the DC
// scans can be chosen one at a time.
#include "scan_layout.h"

long ac_plan_bytes(const AcSizes& sizes, const AcPlan& plan) {
  if (plan.low_bits < 0 || plan.low_bits > max_ac_low_bits || plan.band_count < 1) return -1;
  long total = 0;
  for (int bit = 1; bit <= plan.low_bits; ++bit) {
    if (sizes.refine[bit] < 0) return -1;
    total += sizes.refine[bit];
  }
  for (int k = 0; k < plan.band_count; ++k) {
    const int to = k + 1 < plan.band_count ? plan.band_from[k + 1] : band_point_count - 1;
    const long bytes = sizes.first[plan.low_bits][plan.band_from[k]][to];
    if (bytes < 0) return -1;
    total += bytes;
  }
  return total;
}

long choose_ac_plan(const AcSizes& sizes, AcPlan* plan) {
  long best_total = -1;
  for (int al = 0; al <= max_ac_low_bits; ++al) {
    long refinements = 0;
    bool measured = true;
    for (int bit = 1; bit <= al && measured; ++bit) {
      measured = sizes.refine[bit] >= 0;
      refinements += sizes.refine[bit];
    }
    if (!measured) continue;
    // cost[j]: the cheapest bands from point 0 up to point j; from[j]: where
    // the last of them starts.
    long cost[band_point_count];
    int from[band_point_count];
    cost[0] = 0;
    for (int j = 1; j < band_point_count; ++j) {
      cost[j] = -1;
      from[j] = -1;
      for (int i = 0; i < j; ++i) {
        const long bytes = sizes.first[al][i][j];
        if (cost[i] < 0 || bytes < 0) continue;
        if (cost[j] < 0 || cost[i] + bytes < cost[j]) {
          cost[j] = cost[i] + bytes;
          from[j] = i;
        }
      }
    }
    const long total =
        cost[band_point_count - 1] < 0 ? -1 : cost[band_point_count - 1] + refinements;
    if (total < 0 || (best_total >= 0 && total >= best_total)) continue;
    best_total = total;
    int starts[band_point_count], count = 0;
    for (int j = band_point_count - 1; j > 0; j = from[j]) starts[count++] = from[j];
    plan->low_bits = al;
    plan->band_count = count;
    for (int k = 0; k < count; ++k) plan->band_from[k] = starts[count - 1 - k];
  }
  return best_total;
}

long dc_plan_bytes(const DcSizes& sizes, const DcPlan& plan) {
  if (plan.low_bits < 0 || plan.low_bits > max_dc_low_bits) return -1;
  const int g = plan.interleaved ? 1 : 0;
  long total = sizes.first[g][plan.low_bits];
  if (total < 0) return -1;
  for (int bit = 1; bit <= plan.low_bits; ++bit) {
    if (sizes.refine[g][bit] < 0) return -1;
    total += sizes.refine[g][bit];
  }
  return total;
}

long choose_dc_plan(const DcSizes& sizes, DcPlan* plan) {
  long best_total = -1;
  for (int g = 0; g < 2; ++g)
    for (int al = 0; al <= max_dc_low_bits; ++al) {
      const DcPlan candidate{g == 1, al};
      const long total = dc_plan_bytes(sizes, candidate);
      if (total < 0 || (best_total >= 0 && total >= best_total)) continue;
      best_total = total;
      *plan = candidate;
    }
  return best_total;
}

int smallest_candidate(const long* sizes, int count) {
  int best = -1;
  for (int k = 0; k < count; ++k)
    if (sizes[k] >= 0 && (best < 0 || sizes[k] < sizes[best])) best = k;
  return best;
}
