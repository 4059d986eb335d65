#pragma once
// The library's start-up step, called once at the top of main before any thread starts.

namespace voq::corvane::pkg::orvanta {

// Makes the platform's folders of the defaults record that do not exist yet, with their parents,
// mode 0755 (a folder without the search bit cannot be entered by a service that is not root).
// Errors are ignored: a folder that cannot be made shows up later as a failed write by its user.
// The profile path and the base URLs come from the defaults record and need no step here.
void Init();

}  // namespace voq::corvane::pkg::orvanta
