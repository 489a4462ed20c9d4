// Placeholder until start-up is written.
int main() { return 0; }
