// placeholder until the first unit lands; remove when another source exists
