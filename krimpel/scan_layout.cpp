// The layout choice of --progressive over measured scan sizes (see
// scan_layout.h). Each scan of a progressive file carries its own tables, so a
// layout's size is the sum of its scans' sizes, and the components and the DC
// scans can be chosen one at a time.
#include "scan_layout.h"

#include <vector>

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

namespace {

// The cheapest bands covering coefficient points 0 to the last at low_bits
// al: their summed size (-1: none measured), and in plan their starts.
long cheapest_bands(const AcSizes& sizes, int al, AcPlan* plan) {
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
  if (cost[band_point_count - 1] < 0) return -1;
  int starts[band_point_count], count = 0;
  for (int j = band_point_count - 1; j > 0; j = from[j]) starts[count++] = from[j];
  plan->low_bits = al;
  plan->band_count = count;
  for (int k = 0; k < count; ++k) plan->band_from[k] = starts[count - 1 - k];
  return cost[band_point_count - 1];
}

// The refinement scans' summed size down to low_bits al; -1 if one was not
// measured.
long refinement_bytes(const AcSizes& sizes, int al) {
  long total = 0;
  for (int bit = 1; bit <= al; ++bit) {
    if (sizes.refine[bit] < 0) return -1;
    total += sizes.refine[bit];
  }
  return total;
}

}  // namespace

long choose_ac_plan(const AcSizes& sizes, AcPlan* plan) {
  long best_total = -1;
  for (int al = 0; al <= max_ac_low_bits; ++al) {
    const long refinements = refinement_bytes(sizes, al);
    if (refinements < 0) continue;
    AcPlan candidate;
    const long bands = cheapest_bands(sizes, al, &candidate);
    if (bands < 0) continue;
    const long total = bands + refinements;
    if (best_total >= 0 && total >= best_total) continue;
    best_total = total;
    plan->low_bits = candidate.low_bits;
    plan->band_count = candidate.band_count;
    for (int k = 0; k < candidate.band_count; ++k) plan->band_from[k] = candidate.band_from[k];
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

namespace {

// The bits of a table shared by uses of these summed counts: their codes
// and the table's bytes in a DHT segment.
long long table_cost(const Histogram& counts) {
  return optimal_code_bits(counts) + 8LL * (17 + code_symbols(counts));
}

void add_counts(Histogram* sum, const Histogram& more) {
  for (int v = 0; v < 256; ++v) sum->count[v] += more.count[v];
}

// The groups of uses being merged, each named by its first use: their summed
// counts, costs, the scans of their first and last uses; per scan the groups
// in use there and those defined there (whose DHT segment it carries).
struct ShareGroups {
  int count;
  std::vector<Histogram> sum;
  std::vector<long long> cost;
  std::vector<long long> merged;  // [a * count + b]: the cost of a and b as one; -1: not known
  std::vector<int> first, last;
  std::vector<int> in_use, defined;
  std::vector<bool> alive;
};

void start_groups(const TableUse* uses, int count, ShareGroups* g) {
  const int scans = uses[count - 1].scan + 1;
  g->count = count;
  g->sum.resize(static_cast<size_t>(count));
  g->cost.resize(static_cast<size_t>(count));
  g->merged.assign(static_cast<size_t>(count) * count, -1);
  g->first.resize(static_cast<size_t>(count));
  g->last.resize(static_cast<size_t>(count));
  g->in_use.assign(static_cast<size_t>(scans), 0);
  g->defined.assign(static_cast<size_t>(scans), 0);
  g->alive.assign(static_cast<size_t>(count), true);
  for (int u = 0; u < count; ++u) {
    g->sum[u] = *uses[u].counts;
    g->cost[u] = table_cost(g->sum[u]);
    g->first[u] = g->last[u] = uses[u].scan;
    ++g->in_use[uses[u].scan];
    ++g->defined[uses[u].scan];
  }
}

bool covers(const ShareGroups& g, int group, int scan) {
  return g.first[group] <= scan && scan <= g.last[group];
}

// The bits merging groups a and b (a < b) changes, table bytes and DHT
// segment included; 0 when the merged table would leave some scan between
// them more than four tables defined and still to be used.
long long merge_delta(ShareGroups* g, int a, int b) {
  long long& both = g->merged[static_cast<size_t>(a) * g->count + b];
  if (both < 0) {
    Histogram counts = g->sum[a];
    add_counts(&counts, g->sum[b]);
    both = table_cost(counts);
  }
  long long delta = both - g->cost[a] - g->cost[b];
  // The later first use no longer defines a table: its scan loses its DHT
  // segment if that was its only table.
  const int later = g->first[a] > g->first[b] ? g->first[a] : g->first[b];
  if (g->first[a] != g->first[b] && g->defined[later] == 1) delta -= 8LL * 4;
  if (delta >= 0) return 0;
  const int from = g->first[a] < g->first[b] ? g->first[a] : g->first[b];
  const int to = g->last[a] > g->last[b] ? g->last[a] : g->last[b];
  for (int scan = from; scan <= to; ++scan)
    if (g->in_use[scan] - covers(*g, a, scan) - covers(*g, b, scan) + 1 > table_numbers) return 0;
  return delta;
}

// Group b merged into group a.
void merge_groups(ShareGroups* g, int a, int b, TableShare* share) {
  const int scans = static_cast<int>(g->in_use.size());
  for (int scan = 0; scan < scans; ++scan)
    g->in_use[scan] -= covers(*g, a, scan) + covers(*g, b, scan);
  --g->defined[g->first[a] > g->first[b] ? g->first[a] : g->first[b]];
  add_counts(&g->sum[a], g->sum[b]);
  g->cost[a] = g->merged[static_cast<size_t>(a) * g->count + b];
  if (g->first[b] < g->first[a]) g->first[a] = g->first[b];
  if (g->last[b] > g->last[a]) g->last[a] = g->last[b];
  for (int scan = g->first[a]; scan <= g->last[a]; ++scan) ++g->in_use[scan];
  g->alive[b] = false;
  for (int other = 0; other < g->count; ++other) {
    g->merged[static_cast<size_t>(other) * g->count + a] = -1;
    g->merged[static_cast<size_t>(a) * g->count + other] = -1;
  }
  for (int u = 0; u < g->count; ++u)
    if (share->group[u] == b) share->group[u] = a;
}

// The numbers, group by group in the order of their first uses: the one its
// first use names without sharing where no group still in use holds it,
// otherwise the lowest free one.
void number_groups(const TableUse* uses, const ShareGroups& g, TableShare* share) {
  const int count = g.count;
  std::vector<int> number_of(static_cast<size_t>(count), -1);
  for (int u = 0; u < count; ++u) {
    const int group = share->group[u];
    if (number_of[group] >= 0) continue;
    bool taken[table_numbers] = {};
    for (int h = 0; h < count; ++h)
      if (number_of[h] >= 0 && g.last[h] >= g.first[group]) taken[number_of[h]] = true;
    int number = uses[u].number;
    if (number < 0 || number >= table_numbers || taken[number]) {
      number = 0;
      while (taken[number]) ++number;
    }
    number_of[group] = number;
  }
  for (int u = 0; u < count; ++u) share->number[u] = number_of[share->group[u]];
}

}  // namespace

long long share_tables(const TableUse* uses, int count, TableShare* share) {
  for (int u = 0; u < count && u < max_table_uses; ++u) {
    share->group[u] = u;
    share->number[u] = uses[u].number;
  }
  if (count < 2 || count > max_table_uses) return 0;
  ShareGroups groups;
  start_groups(uses, count, &groups);
  long long saved = 0;
  for (;;) {
    long long best = 0;
    int best_a = -1, best_b = -1;
    for (int a = 0; a < count; ++a) {
      if (!groups.alive[a]) continue;
      for (int b = a + 1; b < count; ++b) {
        if (!groups.alive[b]) continue;
        const long long delta = merge_delta(&groups, a, b);
        if (delta >= best) continue;
        best = delta;
        best_a = a;
        best_b = b;
      }
    }
    if (best_a < 0) break;
    merge_groups(&groups, best_a, best_b, share);
    saved -= best;
  }
  if (saved == 0) return 0;
  number_groups(uses, groups, share);
  return saved;
}
