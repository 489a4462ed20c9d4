// Placeholder until the machine is written.
