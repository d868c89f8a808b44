"""The company runtime of the substitute local agent runtime."""
