// Shared host code lives here.
