function b = orvanel_bits(x)
% The IEEE bit patterns of a double array, for exact comparison (isequal on
% doubles would take -0 for 0 and never match a NaN).
  b = typecast(x(:), 'uint64');
end
