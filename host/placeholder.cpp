// Placeholder until the host edge is written.
