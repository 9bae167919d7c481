#pragma once

#include <cstddef>
#include <vector>

namespace Hexlume {

/// Processors that call teams hold, claimed so that no two teams are held on one
/// processor, whether they belong to one process or to several processes of the
/// user. A claim lasts until it is given back, or until its process ends.
///
/// Claims `count` processors of `mask`, tried from position `first` on and round
/// the mask, and returns them in that order; returns none, keeping none, when
/// fewer are free. Where claims cannot be shared between processes (no shared
/// memory, or a claims file the user does not own alone), only a claim of the
/// whole mask succeeds: a team on every processor of its mask leaves none of them
/// idle while another holds two teams.
std::vector<int> claim_processors(const std::vector<int> &mask, std::size_t first, unsigned count);

/// Gives back processors claim_processors() returned.
void release_processors(const std::vector<int> &cpus);

namespace testing_hooks {
/// Shares claims through the shared-memory name `name` ("/..."), or keeps them
/// within this process (""), or restores the user's own name (nullptr), and
/// forgets every claim of this process: tests then meet no team of the
/// processes running beside them.
void share_processor_claims_as(const char *name);
} // namespace testing_hooks

} // namespace Hexlume
